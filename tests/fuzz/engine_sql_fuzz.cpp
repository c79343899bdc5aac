// Statement texts from the fuzzer, as whole statements and as conditions
// after "select * from t where": any answer but a crash, a hang or a
// sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/mdb_cli.h"

namespace {

struct Vars {
  int id = 0, a = 0;
  double x = 0;
  char s[kMdbMaxText + 1] = "";
};

int setUp() {
  const int s = cli_create("fuzz_sql", nullptr, 0, 0, 0, 0, 0, 64 << 20);
  FieldDescriptor f[] = {{kMdbInt32, kMdbHashIndex, "id", nullptr, nullptr},
                         {kMdbInt32, kMdbOrderedIndex, "a", nullptr, nullptr},
                         {kMdbDouble, 0, "x", nullptr, nullptr},
                         {kMdbText, kMdbHashIndex | kMdbOrderedIndex, "s", nullptr, nullptr}};
  cli_create_table(s, "t", 4, f);
  const char* texts[] = {
      "", "a", "abc", "\xD5\xC5\xC8\xFD", "a%b_c", "O'Neil", "long text beyond twelve bytes"};
  const int st = cli_statement(s, "insert into t");
  Vars v;
  // Every column but id holds NULLs now and then, indexed ones included.
  int aNull = 0, xNull = 0, sNull = 0;
  cli_column(st, "id", kMdbInt32, nullptr, &v.id);
  cli_column(st, "a", kMdbInt32, &aNull, &v.a);
  cli_column(st, "x", kMdbDouble, &xNull, &v.x);
  cli_column(st, "s", kMdbText, &sNull, v.s);
  for (int i = 0; i < 64; ++i) {
    v.id = i;
    v.a = i % 7 - 3;
    v.x = i * 0.75 - 10;
    std::strcpy(v.s, texts[i % 7]);
    aNull = i % 5 == 1 ? kMdbNullValue : 0;
    xNull = i % 6 == 2 ? kMdbNullValue : 0;
    sNull = i % 9 == 3 ? kMdbNullValue : 0;
    cli_insert(st, nullptr);
  }
  cli_free(st);
  cli_commit(s);
  return s;
}

void run(int session, const std::string& sql) {
  const int st = cli_statement(session, sql.c_str());
  if (st < 0) return;
  Vars v;
  cli_column(st, "id", kMdbInt32, nullptr, &v.id);
  cli_column(st, "a", kMdbInt32, nullptr, &v.a);
  cli_column(st, "x", kMdbDouble, nullptr, &v.x);
  cli_column(st, "s", kMdbText, nullptr, v.s);
  if (cli_fetch(st, 0) >= 0) {
    for (int i = 0; i < 100 && cli_get_next(st) == kMdbOk; ++i) {
    }
  } else {
    cli_insert(st, nullptr);  // an insert statement, or a harmless refusal
  }
  cli_free(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int session = setUp();
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cut = text.substr(0, text.find('\0'));
  run(session, cut);
  run(session, "select * from t where " + cut);
  run(session, "select * from t where id = 3 and (" + cut + ") order by s desc, x limit 5");
  cli_abort(session);  // drops anything an insert added
  return 0;
}
