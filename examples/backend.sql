-- A small back-end for the example node.
CREATE TABLE city (id INTEGER PRIMARY KEY, name VARCHAR(40), area NUMERIC(10,2), zone CHAR(1));
INSERT INTO city VALUES (1, 'Harbor', 12.50, 'A'), (2, 'Hill', 3.25, 'B'), (3, 'Lake', 40.00, 'A');
CREATE TABLE customer (id INTEGER PRIMARY KEY, name VARCHAR(60), city_id INTEGER, balance NUMERIC(12,2));
INSERT INTO customer VALUES (10, 'Ada', 1, 100.00), (11, 'Bo', 2, 20.50), (12, 'Cy', 1, 0.00);
CREATE TABLE empty_table (id INTEGER, note VARCHAR(20));
