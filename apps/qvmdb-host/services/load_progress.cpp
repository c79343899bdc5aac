/*
 * Reports the loading of tables while it runs and sums it up at the end. opened() registers a
 * statement and hands out its row counter, and closed() finds the table again by that counter's
 * address and fixes its time. On a terminal, begin() starts a thread that keeps redrawing the
 * current table's line until finish() joins it; otherwise one line is said at the start and one at
 * the end. m_mutex guards the table list, the current table and the stop flag. loadSummary()
 * matches the recorded times to the management reply's rows by their SQL.
 */
#include "apps/qvmdb-host/services/load_progress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "apps/qvmdb-host/text/text_table.h"

namespace {

// The back-end table of "select ... from X [where ...]", or the statement.
std::string fromClause(const std::string& sql) {
  // Only the search uses the lower-case copy. It has the same length as the statement, so the
  // positions fit the original: "SELECT id FROM Users WHERE x=1" gives "Users" with its case kept.
  std::string lower;
  for (char c : sql) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t from = lower.find(" from ");
  if (from == std::string::npos) return sql;
  std::size_t start = from + 6;
  std::size_t end = lower.find(" where ", start);
  std::string label = sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

}  // namespace

std::string groupedNumber(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 gets one with 6 left and one with 3 left, "1,234,567". The minus sign is added
    // afterwards so that it is not counted.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string durationText(double seconds) {
  char text[32];
  // The unit follows the size: 0.0005 gives "500 µs", 0.25 gives "250.00 ms" and 2.5 gives "2.50
  // s".
  if (seconds < 0.001) {
    std::snprintf(text, sizeof text, "%.0f µs", seconds * 1e6);
  } else if (seconds < 1.0) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

LoadProgress::LoadProgress(std::function<void(const std::string&)> say,
                           std::function<void(const std::string&)> sayRaw, bool terminal)
    : m_say(std::move(say)), m_sayRaw(std::move(sayRaw)), m_terminal(terminal) {}

LoadProgress::~LoadProgress() { finish(); }

void LoadProgress::begin() {
  // The joinable() test makes a second call harmless; assigning to a std::thread that is still
  // running would end the program.
  if (m_terminal && !m_ticker.joinable()) m_ticker = std::thread([this] { tick(); });
}

void LoadProgress::finish() {
  {
    // The flag is set under the lock so that tick() cannot miss it between its test and its wait.
    // The lock is given up before join(), because tick() needs it to leave the wait. A repeated
    // call, such as the destructor's, finds nothing to join.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_ticker.joinable()) m_ticker.join();
}

// Reads fields that closed() changes, so the callers hold m_mutex. A running table's time is taken
// from the clock, a finished one's from the value closed() stored.
std::string LoadProgress::progressLine(const Table& table) const {
  const double seconds =
      table.done
          ? table.seconds
          : std::chrono::duration<double>(std::chrono::steady_clock::now() - table.started).count();
  if (table.done && !table.whole) {
    return "  " + table.label + ": FAILED after " + groupedNumber(table.rows.load()) + " rows in " +
           durationText(seconds);
  }
  return "  " + table.label + ": " + groupedNumber(table.rows.load()) + " rows " +
         (table.done ? "in " : "so far, ") + durationText(seconds);
}

void LoadProgress::tick() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    // Gives up the lock while waiting, so opened() and closed() can get in; the timeout redraws
    // the line about five times a second.
    m_wake.wait_for(lock, std::chrono::milliseconds(200));
    // The control text goes back to the start of the line and clears it, so a shorter line leaves
    // nothing of a longer one behind. m_stopping is tested again because finish() may have ended
    // the wait.
    if (m_current != nullptr && !m_stopping) m_sayRaw("\r\033[K" + progressLine(*m_current));
  }
}

std::atomic<std::int64_t>* LoadProgress::opened(const char* sql) {
  auto table = std::make_unique<Table>();
  table->sql = sql != nullptr ? sql : "";
  table->label = fromClause(table->sql);
  // With a list of wanted tables set, a statement on another table is not followed, and the caller
  // gets null instead of a counter.
  if (!m_froms.empty() &&
      std::find(m_froms.begin(), m_froms.end(), table->label) == m_froms.end()) {
    return nullptr;
  }
  table->started = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_current = table.get();
  if (m_terminal) {
    m_sayRaw("\r\033[K" + progressLine(*table));
  } else {
    m_say("  loading " + table->label);
  }
  m_tables.push_back(std::move(table));
  // Each table is a heap object of its own, so this address and m_current stay good when m_tables
  // grows.
  return &m_tables.back()->rows;
}

void LoadProgress::closed(std::atomic<std::int64_t>* rows, bool whole) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& table : m_tables) {
    // The counter's address identifies the table. A null from opened() matches none, and a table
    // already done keeps its first result.
    if (&table->rows != rows || table->done) continue;
    table->done = true;
    table->whole = whole;
    table->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - table->started).count();
    if (m_terminal) {
      m_sayRaw("\r\033[K" + progressLine(*table) + "\n");
    } else {
      m_say(progressLine(*table));
    }
    // Stops the ticker from redrawing a finished line, but leaves m_current alone when another
    // table has been opened since.
    if (m_current == table.get()) m_current = nullptr;
  }
}

const LoadProgress::Table* LoadProgress::find(const std::string& sql) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A partial table is created from its statement with a condition added
  // that selects no row.
  const std::string probes[] = {sql, sql + " where 1=0", sql + " and 1=0"};
  // The first match in opening order wins. A listed "select * from t" also finds a load recorded
  // as "select * from t where 1=0".
  for (const auto& table : m_tables) {
    for (const std::string& probe : probes) {
      if (table->sql == probe) return table.get();
    }
  }
  return nullptr;
}

std::string loadSummary(const ManagementReply& tableList, const LoadProgress& progress,
                        const TextCodec& codec, bool english) {
  auto column = [&](const char* name) { return tableList.column(name); };
  const int name = column("table_name"), rows = column("recored_count"),
            status = column("table_status"), source = column("data_source"),
            from = column("original_table_name"), sql = column("sql"),
            policy = column("cache_policy");
  // A negative index means the reply lacks that column; with one of them missing no row can be
  // read, so a plain note is returned.
  if (name < 0 || rows < 0 || status < 0 || source < 0 || from < 0 || sql < 0 || policy < 0) {
    return "(no table list to summarise the load)\n";
  }
  // Does not check the index, so each row needs a cell for every column asked for.
  auto at = [](const std::vector<std::string>& row, int index) -> const std::string& {
    return row[static_cast<std::size_t>(index)];
  };
  std::vector<std::vector<std::string>> lines;
  std::size_t failed = 0;
  for (const auto& row : tableList.rows) {
    // Only the status "0" counts as loaded; any other text makes the table a failed one.
    const bool usable = at(row, status) == "0";
    if (!usable) ++failed;
    DecodedText kind = codec.decode(at(row, policy).c_str());
    const LoadProgress::Table* load = progress.find(at(row, sql));
    // A row count that is no number comes out as 0, and a table without a recorded load shows "-"
    // for its time.
    lines.push_back(
        {codec.fromData(at(row, name)), usable ? "loaded" : "FAILED",
         groupedNumber(std::strtoll(at(row, rows).c_str(), nullptr, 10)),
         english && !kind.english.empty() ? kind.text + " (" + kind.english + ")" : kind.text,
         codec.fromData(at(row, source)) + ": " + codec.fromData(at(row, from)),
         load != nullptr ? durationText(load->seconds) : "-"});
  }
  std::string text = formatTable({"table", "status", "rows", "policy", "source", "load time"},
                                 lines, {false, false, true, false, false, true});
  const std::size_t total = tableList.rows.size();
  // With 2 failures among 5 tables the text starts "2 of 5"; with none, a single table reads "all
  // 1 table loaded".
  if (failed > 0) {
    text += std::to_string(failed) + " of " + std::to_string(total) +
            " tables failed and are served from the back-end\n";
  } else {
    text += "all " + std::to_string(total) + (total == 1 ? " table" : " tables") + " loaded\n";
  }
  return text;
}
