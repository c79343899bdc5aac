// The texts of a refresh by key: a key's values as SQL literals, the
// condition that selects a list of keys, and the back-end queries that tell
// a table's primary key.
//
// A literal is written so that both the local engine and the back-ends read
// it as the value the local table holds: an integer in decimal, a double in
// its shortest exact form, a text quoted with its quotes doubled.
#ifndef QVMDB_STORE_TABLE_KEY_H_
#define QVMDB_STORE_TABLE_KEY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "config/mdb_records.h"

// One key: a literal per key column, in the order of TableInfo::aKeyColumns.
using KeyValues = std::vector<std::string>;

// A key's literals joined into one text, for keys to be told apart by (in
// maps, in hashes).
std::string joinedKeyText(const KeyValues& key);

std::string intLiteral(int32 value);
std::string doubleLiteral(double value);
std::string textLiteral(const char* text);
// The literal of a value of a column of type letter `type`, given as the
// back-end's text of it (a "D" value as the back-end shows it).
std::string literalOfText(char type, const char* text);

// Keys per statement: a list of single values is one IN list; a key of
// several columns is a chain of ORs, which the engine bounds more tightly.
std::size_t keysPerStatement(int32 keyColumns);

// The condition that selects the keys [begin, end) of `keys` of `table`:
// "k in (1, 2)" for one column, "(a = 1 and b = 'x') or (...)" for several.
std::string keyCondition(const TableInfo& table, const std::vector<KeyValues>& keys,
                         std::size_t begin, std::size_t end);
// "(condition) or (keys)": the condition closes on a line of its own, so
// that a trailing "--" comment in it cannot swallow the keys.
std::string conditionOrKeys(const std::string& condition, const std::string& keys);
// "k >= low and k <= high" for keys of a key of one integer column that
// fill at least half of the range between their least and their greatest;
// "" for a key of another kind, a value that is no integer or keys spread
// wider.
std::string keyRangeCondition(const TableInfo& table, const std::vector<KeyValues>& keys);
// The conditions a peer is told to refresh after a write of `condition`
// that changed the rows of `keys` (read before the write): the condition
// alone when there are no keys; else the condition OR'd with the first
// chunk of keys, then each further chunk on its own, keysPerStatement keys
// a text, so that every peer reads back the rows the write may have taken
// out of the condition, however its engine reads it.
std::vector<std::string> announcedConditions(const TableInfo& table, const char* condition,
                                             const std::vector<KeyValues>& keys);
// The condition without an order clause (from " order by" on, as
// CMdbTools::getSelectSql recognises it): a refresh's rows have no order.
std::string conditionWithoutOrder(const char* condition);

// True for "name" or "schema.name" of letters, digits and underscores: a
// from clause whose primary key a back-end can be asked for.
bool isPlainTableName(const char* from);
// A query both SQLite and PostgreSQL answer, with one integer: 1 where LIKE
// ignores ASCII case (SQLite), 0 where it does not (PostgreSQL). It tells
// which of the two key queries below to try first.
extern const char* const kKeyDialectProbe;
// The primary key columns of a plain table, in key order, one name a row:
// from SQLite's table_info pragma, from PostgreSQL's catalog. Empty for a
// from clause that is not plain.
std::string sqliteKeyQuery(const char* from);
std::string postgresKeyQuery(const char* from);
// How many keys `where` fixes for `table`'s key: every key column compared
// for equality with a literal, or a single key column with IN (literals),
// the terms joined by AND, nothing else ("id = 5", "id in (1, 2)",
// "b = 'x' and a = 1"). -1 for a table without a key or a condition that
// fixes no definite set of keys (another column, OR, a function, a range).
int32 keysFixedBy(const TableInfo& table, const char* where);
// The same, with the keys themselves into *keys (when not NULL): each a
// literal per key column as the condition writes it.
int32 keysFixedBy(const TableInfo& table, const char* where, std::vector<KeyValues>* keys);
// Splits a configured key ("a, b") into its trimmed, non-empty names.
std::vector<std::string> splitKeyNames(const char* names);

#endif  // QVMDB_STORE_TABLE_KEY_H_
