// Random writes through a node for the differential tests of refreshes by
// key: two tables of 20 rows over a back-end, one keyed by its primary key
// and one by a configured key, and writes whose conditions test the columns
// they change, LIKE in mixed case (SQLite's ignores ASCII case, the local
// engine's does not), NULLs.
#ifndef QVMDB_TESTS_SUPPORT_RANDOM_WRITES_H_
#define QVMDB_TESTS_SUPPORT_RANDOM_WRITES_H_

#include <random>
#include <string>
#include <vector>

#include "plugin/bqs_mdb_impl.h"

namespace qvtest {

class RandomWrites {
 public:
  explicit RandomWrites(unsigned seed) : m_random(seed) {}

  // The back-end statements that make tables client (primary key id) and
  // pair (no primary key; configured key code), alike row for row.
  std::vector<std::string> tables() {
    std::vector<std::string> statements = {
        "CREATE TABLE client (id INTEGER PRIMARY KEY, name VARCHAR(20), region "
        "VARCHAR(10), n INTEGER)",
        "CREATE TABLE pair (code VARCHAR(8), name VARCHAR(20), region VARCHAR(10), "
        "n INTEGER)"};
    for (int i = 1; i <= 20; ++i) {
      const std::string values = std::string("'") + pick(kNames) + "', " + pick(kRegions) + ", " +
                                 std::to_string(m_random() % 10) + ")";
      statements.push_back("INSERT INTO client VALUES (" + std::to_string(i) + ", " + values);
      statements.push_back("INSERT INTO pair VALUES ('k" + std::to_string(i) + "', " + values);
    }
    return statements;
  }

  // The cache's configuration of both tables, cached whole.
  static std::string config() {
    return "<t name=\"client\" logic_name=\"main\" type=\"1\"><statement><select>*</select>"
           "<from>client</from></statement></t>"
           "<t name=\"pair\" logic_name=\"main\" type=\"1\" key=\"code\">"
           "<statement><select>*</select><from>pair</from></statement></t>";
  }

  // One random write through `impl` to `table` ("client" or "pair"): a
  // delete, an insert of a new key or an update; its description in *what.
  int32 write(CMDBImpl* impl, const char* table, std::string* what) {
    const char* condition = pick(kConditions);
    const unsigned kind = m_random() % 10;
    if (kind == 0) {
      *what = std::string("delete where ") + condition;
      return impl->DeleteFrom(table, condition);
    }
    if (kind == 1) {
      const std::string id = std::to_string(++m_next);
      const bool client = table[0] == 'c';
      const std::string key = client ? id : "'k" + id + "'";
      const std::string where = std::string(client ? "id" : "code") + " = " + key;
      *what = "insert " + key;
      return impl->Insert(table, client ? "id,name" : "code,name",
                          (key + ", '" + pick(kNames) + "'").c_str(), where.c_str());
    }
    const char* set = pick(kSets);
    *what = std::string("update ") + set + " where " + condition;
    return impl->Update(table, set, condition);
  }

 private:
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[m_random() % N];
  }

  static constexpr const char* kNames[] = {"ab", "Ab", "aB", "ba", "Ba"};
  static constexpr const char* kRegions[] = {"'NE'", "'SW'", "NULL"};
  static constexpr const char* kConditions[] = {
      "region = 'NE'",  "region is null", "name like 'a%'", "name like 'A%'",        "n > 5",
      "region <> 'SW'", "n = 3",          "name like 'b%'", "n < 4 or region = 'SW'"};
  static constexpr const char* kSets[] = {"region='NE'", "region=NULL", "name='Ab'", "name='ab'",
                                          "n=n+1",       "region='SW'", "n=9"};

  std::mt19937 m_random;
  int m_next = 100;
};

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_RANDOM_WRITES_H_
