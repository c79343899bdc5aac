// Sequences of calls from the fuzzer: sessions, statements, bindings,
// fetches, changes, commits and DDL in any order, with stale and made-up
// handles. Every call must answer with a code; the run must stay clean
// under the sanitizers. Each input starts from a fresh database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/mdb_cli.h"

namespace {

const char* const kSql[] = {
    "select * from t",
    "select * from t where id = 1",
    "select * from t where a > 2 order by a desc limit 3",
    "select * from t where s like 'a%'",
    "select * from t where id in (1, 2, 3) and x < 5",
    "insert into t",
    "insert into u",
    "select * from u where k = 'x'",
    "select * from t where id / a > 1",
    "select * from nosuch",
    "select * from t order by s",
    "select * from t where s = 'abc' or s > 'b'",
};
const char* const kColumns[] = {"id", "a", "x", "s", "k", "nosuch"};
const int kTypes[] = {kMdbInt32, kMdbDouble, kMdbText, kMdbTextPtr, 0};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool more() const { return n > 0; }
  unsigned byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Buffers big enough for any type, so a mismatched binding stays in bounds.
struct Var {
  alignas(8) char bytes[kMdbMaxText + 1];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  static Var vars[4];
  static int indicators[4];
  static unsigned round = 0;
  const std::string name = "fuzz_calls_" + std::to_string(round++ % 3);
  Reader in{data, size};
  int sessions[3] = {-1, -1, -1};
  int statements[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  auto session = [&]() { return sessions[in.byte() % 3]; };
  auto statement = [&]() -> int& { return statements[in.byte() % 8]; };
  while (in.more()) {
    const unsigned op = in.byte() % 23;
    switch (op) {
      case 0: {
        int& s = sessions[in.byte() % 3];
        if (s < 0) {
          s = cli_create(name.c_str(), nullptr, 0, 0, in.byte() * 1024u, in.byte() * 512u,
                         in.byte() * 64u, in.byte() % 2 ? 0 : 256u * 1024u + in.byte() * 4096u);
          if (s >= 0) cli_set_lock_timeout(s, 0);  // one thread: never wait
        }
        break;
      }
      case 1: {
        int& s = sessions[in.byte() % 3];
        cli_close(s);
        s = -1;
        break;
      }
      case 2: cli_detach(session(), static_cast<int>(in.byte() % 5)); break;
      case 3: cli_attach(session()); break;
      case 4: {
        int& st = statement();
        st = cli_statement(session(), kSql[in.byte() % (sizeof kSql / sizeof *kSql)]);
        break;
      }
      case 5: {
        // No indicator, or one the fuzzer sets to NULL or a value, so that
        // NULLs go in, come back out and meet every index and plan.
        const unsigned which = in.byte() % 5;
        int* indicator = which < 4 ? &indicators[which] : nullptr;
        if (indicator != nullptr) *indicator = in.byte() % 2 ? kMdbNullValue : 0;
        cli_column(statement(), kColumns[in.byte() % 6], kTypes[in.byte() % 5], indicator,
                   vars[in.byte() % 4].bytes);
        break;
      }
      case 6: cli_fetch(statement(), static_cast<int>(in.byte() % 3)); break;
      case 7: cli_get_next(statement()); break;
      case 8: {
        Var& v = vars[in.byte() % 4];
        std::memset(v.bytes, 'a' + static_cast<int>(in.byte() % 26),
                    in.byte() * 9u % sizeof v.bytes);
        MdbRowId id;
        cli_insert(statement(), in.byte() % 2 ? &id : nullptr);
        break;
      }
      case 9: cli_remove(statement()); break;
      case 10: {
        int& st = statement();
        cli_free(st);  // the handle stays in the pool: a stale one now
        break;
      }
      case 11: cli_commit(session()); break;
      case 12: cli_abort(session()); break;
      case 13: {
        FieldDescriptor f[] = {{kMdbInt32, static_cast<int>(in.byte() % 4), "id", nullptr, nullptr},
                               {kMdbInt32, static_cast<int>(in.byte() % 4), "a", nullptr, nullptr},
                               {kMdbDouble, static_cast<int>(in.byte() % 4), "x", nullptr, nullptr},
                               {kMdbText, static_cast<int>(in.byte() % 4), "s", nullptr, nullptr}};
        cli_create_table(session(), "t", 1 + static_cast<int>(in.byte() % 4), f);
        break;
      }
      case 14: {
        FieldDescriptor f[] = {{kMdbText, static_cast<int>(in.byte() % 4), "k", nullptr, nullptr}};
        cli_create_table(session(), "u", 1, f);
        break;
      }
      case 15:
        cli_alter_index(session(), in.byte() % 2 ? "t" : "u", kColumns[in.byte() % 6],
                        static_cast<int>(in.byte() % 5));
        break;
      case 16: {
        FieldDescriptor* d = nullptr;
        if (cli_describe(session(), in.byte() % 2 ? "t" : "u", &d) >= 0) std::free(d);
        break;
      }
      case 17: cli_table_memory(session(), in.byte() % 2 ? "t" : "u"); break;
      case 18: {
        int made = static_cast<int>(in.byte() | (in.byte() << 8) | (in.byte() << 16));
        cli_fetch(made, 0);
        cli_free(made);
        cli_commit(made);
        break;
      }
      case 19:
        cli_set_lock_timeout(session(), in.byte() % 2 ? 0 : -2);
        break;  // never a wait: one thread
      case 20: {
        char* v = vars[in.byte() % 4].bytes;
        v[kMdbMaxText] = '\0';
        break;
      }
      case 21: cli_drop_table(session(), in.byte() % 2 ? "t" : "u"); break;
      default: {
        int& st = statement();
        cli_free(st);
        st = -1;
        break;
      }
    }
  }
  for (int s : sessions) cli_close(s);
  return 0;
}
