-- The example node's back-end: a small business schema.
--   region   a dictionary, cached whole
--   client   100,000 clients, cached whole, with indexes
--   account  accounts, cached partially: rows come on demand, by key
CREATE TABLE region (code CHAR(2) PRIMARY KEY, name VARCHAR(40), manager VARCHAR(40));
INSERT INTO region VALUES
  ('NE', '东北', 'Wang Fang'), ('NC', '华北', 'Li Wei'), ('EC', '华东', 'Zhang Min'),
  ('SC', '华南', 'Chen Jie'), ('SW', '西南', 'Liu Yang'), ('NW', '西北', 'Zhao Lei');

CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(60), region CHAR(2),
                     level INTEGER, credit NUMERIC(12,2), since VARCHAR(10));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO client
SELECT i,
       'Client ' || printf('%06d', i),
       CASE i % 6 WHEN 0 THEN 'NE' WHEN 1 THEN 'NC' WHEN 2 THEN 'EC'
                  WHEN 3 THEN 'SC' WHEN 4 THEN 'SW' ELSE 'NW' END,
       1 + i % 5,
       round((i * 37 % 100000) / 10.0, 2),
       printf('%04d-%02d-%02d', 2000 + i % 25, 1 + i % 12, 1 + i % 28)
FROM n;
CREATE INDEX client_region ON client (region);

CREATE TABLE account (id INTEGER PRIMARY KEY, client_id INTEGER, kind VARCHAR(20),
                      balance NUMERIC(14,2));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO account
SELECT i, 1 + (i - 1) / 2, CASE i % 2 WHEN 0 THEN 'savings' ELSE 'current' END,
       round((i * 7919 % 1000000) / 100.0, 2)
FROM n;
CREATE INDEX account_client ON account (client_id);
