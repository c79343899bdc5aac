// Many sessions on many threads at once: readers must never see a transfer
// half done, and the money must add up after any mix of commits, aborts,
// upgrades and lock time-outs. Runs for a bounded time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/mdb_cli.h"

namespace {

// Together these fix the total that every full read must find: 64 * 1000 = 64000.
constexpr int kAccounts = 64;
constexpr int kStart = 1000;

// The name is what ties the sessions together, as each thread opens its own session on it. The
// admin session creates and fills the table and stays open until the final check is done.
struct Bank {
  std::string name;
  int admin = -1;
};

int openSession(const Bank& bank) {
  const int s = cli_create(bank.name.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
  // Bounding the wait lets transfers that block each other end with kMdbLockTimeout, which the
  // threads count and get over, instead of hanging the test.
  cli_set_lock_timeout(s, 200);
  return s;
}

// Reads one account inside the session's transaction: 0 or a code.
int balanceOf(int session, int id, int& balance, bool forUpdate, int& statement) {
  // The statement goes back to the caller even when a later step fails, because transfer needs it
  // for cli_remove. Whoever calls must free it if it is not negative, and must keep balance alive
  // as long as it is bound.
  statement =
      cli_statement(session, ("select * from accounts where id = " + std::to_string(id)).c_str());
  if (statement < 0) return statement;
  cli_column(statement, "balance", kMdbInt32, nullptr, &balance);
  const int n = cli_fetch(statement, forUpdate ? 1 : 0);
  if (n < 0) return n;
  // An account has exactly one row in any state a transaction may see, so zero or two rows count
  // as a broken engine, not as a normal answer.
  if (n != 1) return kMdbInternal;
  return cli_get_next(statement);
}

int put(int session, int id, int balance) {
  // Binding the addresses of the parameters works because the insert reads them before this
  // function returns.
  const int st = cli_statement(session, "insert into accounts");
  cli_column(st, "id", kMdbInt32, nullptr, &id);
  cli_column(st, "balance", kMdbInt32, nullptr, &balance);
  const int rc = cli_insert(st, nullptr);
  cli_free(st);
  return rc;
}

// Moves money between two accounts by removing and re-inserting both rows.
// `upgrade` first reads under the shared hold, then writes.
int transfer(int session, std::mt19937& rng, bool upgrade) {
  const int from = static_cast<int>(rng() % kAccounts);
  // The added step is 1 to 63, so the target can't be the source account. With from = 63 a draw of
  // 0 gives 64 % 64 = 0, and a draw of 62 gives 126 % 64 = 62.
  const int to = (from + 1 + static_cast<int>(rng() % (kAccounts - 1))) % kAccounts;
  const int amount = static_cast<int>(rng() % 50);
  int a = 0, b = 0, sa = -1, sb = -1;
  int rc = balanceOf(session, from, a, !upgrade, sa);
  if (rc == kMdbOk) rc = balanceOf(session, to, b, true, sb);
  if (rc == kMdbOk && upgrade) {
    // The statement of the shared read can't be used to remove its row, so it is freed and the
    // account fetched again for update, which also refreshes a.
    cli_free(sa);
    rc = balanceOf(session, from, a, true, sa);
  }
  // Both old rows must go before the new ones come, since an insert adds a row and replaces none.
  // If a step fails, the later ones are skipped and the changes so far stay in the transaction, so
  // the caller has to abort.
  if (rc == kMdbOk) rc = cli_remove(sa);
  if (rc == kMdbOk) rc = cli_remove(sb);
  if (rc == kMdbOk) rc = put(session, from, a - amount);
  if (rc == kMdbOk) rc = put(session, to, b + amount);
  if (sa >= 0) cli_free(sa);
  if (sb >= 0) cli_free(sb);
  return rc;
}

TEST(Concurrency, ReadersNeverSeeHalfATransfer) {
  Bank bank{"bank_" + std::to_string(::getpid())};
  bank.admin = openSession(bank);
  FieldDescriptor f[] = {{kMdbInt32, kMdbHashIndex, "id", nullptr, nullptr},
                         {kMdbInt32, kMdbOrderedIndex, "balance", nullptr, nullptr}};
  ASSERT_EQ(cli_create_table(bank.admin, "accounts", 2, f), kMdbOk);
  for (int i = 0; i < kAccounts; ++i) ASSERT_EQ(put(bank.admin, i, kStart), kMdbOk);
  ASSERT_EQ(cli_commit(bank.admin), kMdbOk);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, commits{0}, aborts{0}, timeouts{0}, broken{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const int s = openSession(bank);
      // Fixed seeds repeat each thread's draws from run to run; how the threads interleave still
      // varies.
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1);
      while (!stop.load()) {
        const int rc = transfer(s, rng, w % 2 == 1);
        // About one successful transfer in five is aborted on purpose, so that undoing complete
        // transfers is exercised too. Failed ones are aborted without exception.
        if (rc == kMdbOk && rng() % 5 != 0) {
          cli_commit(s);
          ++commits;
        } else {
          if (rc == kMdbLockTimeout) ++timeouts;
          else if (rc != kMdbOk) {
            ++broken;
            std::printf("writer failed with %d\n", rc);
          }
          cli_abort(s);
          ++aborts;
        }
        // Waiting writers keep new readers out; pause so both kinds run.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      cli_close(s);
    });
  }
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&, r] {
      const int s = openSession(bank);
      std::mt19937 rng(static_cast<unsigned>(r) + 100u);
      while (!stop.load()) {
        // The whole table: every account once, the total unchanged.
        const char* sql =
            r % 2 == 0 ? "select * from accounts" : "select * from accounts order by balance desc";
        const int st = cli_statement(s, sql);  // parsing may wait for the hold too
        if (st == kMdbLockTimeout) {
          ++timeouts;
          cli_commit(s);
          continue;
        }
        int id = 0, balance = 0;
        cli_column(st, "id", kMdbInt32, nullptr, &id);
        cli_column(st, "balance", kMdbInt32, nullptr, &balance);
        const int n = cli_fetch(st, 0);
        if (n == kMdbLockTimeout) {
          ++timeouts;
        } else {
          long total = 0;
          std::vector<int> seen(kAccounts, 0);
          // The starting value lies far above the balances, so the first row can't count as out of
          // order.
          int rows = 0, last = 1 << 30;
          while (cli_get_next(st) == kMdbOk) {
            total += balance;
            ++rows;
            if (id >= 0 && id < kAccounts) ++seen[static_cast<std::size_t>(id)];
            if (r % 2 == 1 && balance > last) ++broken;  // order kept
            last = balance;
          }
          // If a reader saw only the first half of a transfer of 30, the total would be 63970
          // instead of 64000.
          if (n != kAccounts || rows != kAccounts || total != long(kAccounts) * kStart) {
            ++broken;
            std::printf("reader saw %d/%d rows, total %ld\n", n, rows, total);
          }
          // One account read twice and another missed would still give 64 rows, so each id is
          // counted as well.
          for (int c : seen) {
            if (c != 1) ++broken;
          }
          ++reads;
        }
        cli_free(st);
        // A point lookup in the same transaction sees the same state.
        int balance2 = 0, st2 = -1;
        const int rc = balanceOf(s, static_cast<int>(rng() % kAccounts), balance2, false, st2);
        if (rc != kMdbOk && rc != kMdbLockTimeout) {
          ++broken;
          std::printf("lookup failed with %d\n", rc);
        }
        if (st2 >= 0) cli_free(st2);
        // Ending the transaction in each round gives up the shared hold, so waiting writers get
        // their turn.
        cli_commit(s);
      }
      cli_close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  // The counters are judged only after all threads have ended, so no update can still be on its
  // way.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(broken.load(), 0);
  // Without these lower bounds a run in which everything timed out would pass, as time-outs don't
  // count as broken.
  EXPECT_GT(reads.load(), 10);
  EXPECT_GT(commits.load(), 10);
  std::printf("reads %ld, commits %ld, aborts %ld, lock time-outs %ld\n", reads.load(),
              commits.load(), aborts.load(), timeouts.load());

  // Final state, read by a fresh session.
  const int s = openSession(bank);
  const int st = cli_statement(s, "select * from accounts");
  int balance = 0;
  cli_column(st, "balance", kMdbInt32, nullptr, &balance);
  EXPECT_EQ(cli_fetch(st, 0), kAccounts);
  long total = 0;
  while (cli_get_next(st) == kMdbOk) total += balance;
  EXPECT_EQ(total, long(kAccounts) * kStart);
  cli_free(st);
  cli_close(s);
  cli_close(bank.admin);
}

}  // namespace
