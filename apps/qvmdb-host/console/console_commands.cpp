/*
 * Parses one console command and runs it against the plug-in's management functions or its cache,
 * returning the answer as text. splitCommands() cuts the input into commands, and runCommand()
 * gives each one a fresh Runner, whose run() resolves aliases and dispatches on the first word.
 * Names and conditions go through the context's codec on the way in and back through it on the way
 * out. Reads end in rowsTable(), cache writes and refreshes in writeOutcome(). The log position
 * taken at the start of a command lets a failure quote what was logged since.
 */
#include "apps/qvmdb-host/console/console_commands.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <map>

#include "apps/qvmdb-host/http/sync_figures.h"
#include "apps/qvmdb-host/services/capture_report.h"
#include "apps/qvmdb-host/services/load_progress.h"
#include "apps/qvmdb-host/text/text_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// The casts matter for UTF-8 text: a negative char passed to isspace() is undefined. Text of
// blanks alone gives "".
std::string trim(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = text.size();
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The position of `word` (lower case) as a whole word outside single
// quotes, or npos.
std::size_t findWord(const std::string& text, const std::string& word, std::size_t from = 0) {
  // The scan takes `from` to be outside quotes. A doubled quote inside a literal flips the flag
  // twice, so in 'it''s where' the word is still seen as quoted.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    if (quoted) continue;
    // Only white space or the ends of the text bound a word, so "(where" and "where(" do not
    // match.
    if (i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1]))) continue;
    if (lower(text.substr(i, word.size())) != word) continue;
    const std::size_t end = i + word.size();
    if (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) continue;
    return i;
  }
  return std::string::npos;
}

// "TABLE [where COND]": the table and, when given, the condition.
struct Target {
  std::string table;
  // Keeps "no condition" apart from an empty one: the cache calls get a null pointer for the first
  // and a string for the second.
  bool hasWhere = false;
  std::string where;
};

// Both "orders where id = 5" and "orders id = 5" give the table "orders" and the condition "id =
// 5". The table name ends at the first blank, so it cannot contain one.
Target parseTarget(const std::string& rest) {
  Target target;
  std::size_t space = rest.find_first_of(" \t");
  target.table = trim(rest.substr(0, space));
  if (space == std::string::npos) return target;
  std::string tail = trim(rest.substr(space));
  if (tail.empty()) return target;
  std::size_t at = findWord(tail, "where");
  // Only a leading "where" is the keyword; one further on belongs to the condition, as in a
  // subquery, and is left in it.
  if (at == 0) {
    target.hasWhere = true;
    target.where = trim(tail.substr(5));
  } else {
    // Anything else after the name is taken as the condition itself.
    target.hasWhere = true;
    target.where = tail;
  }
  return target;
}

// Lives for a single command, since m_logged is valid for that command only. It borrows the
// context, which must outlive it.
class Runner {
 public:
  explicit Runner(CommandContext& context) : m_c(context) {}

  CommandOutcome run(const std::string& line) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') return {};
    // Taken before anything is called, so that reasonsSince() later covers the entries this
    // command caused and not older ones.
    m_logged = m_c.log != nullptr ? m_c.log->lastSequence() : 0;
    std::size_t space = text.find_first_of(" \t");
    const std::string word = lower(text.substr(0, space));
    const std::string rest = space == std::string::npos ? "" : trim(text.substr(space));
    // The keys are lower case because the typed word is lowered before the lookup, which makes the
    // command words case-insensitive.
    static const std::map<std::string, std::string> kAliases = {{"gettablelist", "tables"},
                                                                {"querytable", "show"},
                                                                {"updatetable", "reload"},
                                                                {"updatemdb", "reload-all"},
                                                                {"synctable", "sync"},
                                                                {"syncmdb", "sync-all"},
                                                                {"getupdaterange", "ranges"},
                                                                {"status", "ranges"},
                                                                {"getfunclist", "functions"},
                                                                {"exit", "quit"},
                                                                {"?", "help"},
                                                                {"list", "tables"}};
    std::string command = word;
    auto alias = kAliases.find(word);
    if (alias != kAliases.end()) command = alias->second;
    // Comes after the aliases, so "UpdateTable all" becomes "reload" first and then "reload-all".
    // Only a bare "all" counts; with a condition behind it, it is taken as a table's name.
    if (command == "reload" && lower(rest) == "all") command = "reload-all";
    if (command == "sync" && lower(rest) == "all") command = "sync-all";

    if (command == "help") return {true, false, helpText()};
    if (command == "quit") return {true, true, ""};
    if (command == "tables") return management(1, {});
    if (command == "functions") return management(0, {});
    if (command == "ranges") {
      // The success flag stays that of the management call; the link, capture and sync texts are
      // appended even when that call failed.
      CommandOutcome outcome = management(7, {});
      if (m_c.figures != nullptr) {
        outcome.text += linkText(linkFigures(*m_c.figures));
        if (m_c.figures->capture != nullptr) outcome.text += captureText(*m_c.figures->capture);
      }
      if (m_c.management != nullptr && m_c.codec != nullptr) {
        outcome.text += syncText(*m_c.management, *m_c.codec);
      }
      return outcome;
    }
    if (command == "reload-all") return management(4, {});
    if (command == "sync-all") return management(6, {});
    if (command == "show" || command == "reload" || command == "sync") {
      Target target = parseTarget(rest);
      if (target.table.empty()) return failure("usage: " + command + " TABLE [where CONDITION]");
      // The rows are read from the cache itself, keeping only those shown:
      // QueryTable would copy the whole table into its reply.
      if (command == "show") return query(false, rest);
      RequestFields fields{{"table_name", m_c.codec->toData(target.table)}};
      // The field is sent even without a condition, then with empty text, unlike the cache calls,
      // which get a null pointer.
      fields.emplace_back("where", m_c.codec->toData(target.where));
      return management(command == "reload" ? 3 : 5, fields);
    }
    if (command == "query" || command == "key") return query(command == "key", rest);
    if (command == "update") return update(rest);
    if (command == "delete") return remove(rest);
    if (command == "insert") return insert(rest);
    if (command == "refresh") return refresh(rest);
    return failure("unknown command \"" + word + "\" (help lists the commands)");
  }

 private:
  // Adds the line end, so callers pass their text without one.
  static CommandOutcome failure(const std::string& text) { return {false, false, text + "\n"}; }

  // `known` marks the plug-in's own texts, which go through decode() and may carry an English
  // version; row data is only converted, so a stored value is never shown with a translation
  // added.
  std::string shown(const std::string& value, bool known) const {
    if (!known) return m_c.codec->fromData(value);
    DecodedText decoded = m_c.codec->decode(value.c_str());
    if (m_c.english && !decoded.english.empty()) return decoded.text + " (" + decoded.english + ")";
    return decoded.text;
  }

  // Empty when English is off or the text has no English version, so the caller can append it
  // without a check.
  std::string englishLine(const std::string& value) const {
    if (!m_c.english) return "";
    DecodedText decoded = m_c.codec->decode(value.c_str());
    return decoded.english.empty() ? "" : "  en: " + decoded.english + "\n";
  }

  std::string rowsTable(const std::vector<std::string>& columns,
                        const std::vector<std::vector<std::string>>& rows, bool data,
                        const std::string& types) const {
    std::vector<std::string> headers;
    std::vector<bool> right;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      headers.push_back(m_c.codec->fromData(columns[i]));
      right.push_back(i < types.size() && (types[i] == 'I' || types[i] == 'D'));
    }
    std::vector<std::vector<std::string>> cells;
    for (std::size_t r = 0; r < rows.size() && r < m_c.maxRows; ++r) {
      std::vector<std::string> line;
      for (const std::string& value : rows[r]) line.push_back(shown(value, !data));
      cells.push_back(std::move(line));
    }
    std::string text = formatTable(headers, cells, right);
    // With a limit of 100 and 250 rows this adds "(100 of 250 rows shown)". It applies to
    // management replies: query() passes no more than the limit and writes its own note.
    if (rows.size() > m_c.maxRows) {
      text += "(" + groupedNumber(static_cast<std::int64_t>(m_c.maxRows)) + " of " +
              groupedNumber(static_cast<std::int64_t>(rows.size())) + " rows shown)\n";
    }
    return text;
  }

  // Only this thread's: the plug-in's own threads (a peer's notice, the
  // capture, the retry, the verification) read the back-end at any moment,
  // and their reads say nothing of how this command was answered.
  std::uint64_t backEndQueries() const {
    // Without an observed back-end the count stays 0, so a before-and-after comparison finds no
    // difference.
    return m_c.backend != nullptr ? ObservedBackEnd::queriesOnThisThread() : 0;
  }

  CommandOutcome management(int32 id, const RequestFields& fields) {
    ManagementReply reply = m_c.management->call(id, fields);
    // The checks go from the outside in: a call that did not run, a result code that refuses it, a
    // status reply with its own error number, and last a table of rows. Each later step relies on
    // the earlier ones having passed.
    if (!reply.ran) return failure("error: " + reply.problem);
    if (reply.result != 0)
      return failure("error " + std::to_string(reply.result) + ": the plug-in refused the request");
    const std::string timing = durationText(reply.seconds);
    if (reply.isStatus()) {
      const int32 number = reply.errorNumber();
      const std::string text = shown(reply.errorText(), true);
      if (number == 0) return {true, false, "ok: " + text + " · " + timing + "\n"};
      return {false, false,
              "error " + std::to_string(number) + ": " +
                  m_c.codec->decode(reply.errorText().c_str()).text + " · " + timing + "\n" +
                  englishLine(reply.errorText())};
    }
    if (reply.columns.empty()) return {true, false, "(empty reply) · " + timing + "\n"};
    std::string text = rowsTable(reply.columns, reply.rows, false, reply.types);
    std::string footer = groupedNumber(static_cast<std::int64_t>(reply.rows.size())) +
                         (reply.rows.size() == 1 ? " row" : " rows");
    return {true, false, text + footer + " · " + timing + "\n"};
  }

  CommandOutcome query(bool byKey, const std::string& rest) {
    Target target = parseTarget(rest);
    // Only "key" insists on a condition; "query" and "show" accept a table alone.
    if (target.table.empty() || (byKey && target.where.empty())) {
      return failure(byKey ? "usage: key TABLE where CONDITION"
                           : "usage: query TABLE [where CONDITION]");
    }
    const std::string table = m_c.codec->toData(target.table);
    const std::string where = m_c.codec->toData(target.where);
    // Every return below this check has to close the session first, as both the null-set path and
    // the normal one do.
    const int32 session = m_c.cache->getUpdateSession();
    if (session < 0) return failure("error: no local-database session");
    // Read after the session is opened and just before the query, so that the comparison further
    // down sees only reads made while answering.
    const std::uint64_t before = backEndQueries();
    const auto started = Clock::now();
    IR4ResultSet* set = byKey ? m_c.cache->QueryByKey(session, table.c_str(), "*", where.c_str())
                              : m_c.cache->Query(session, table.c_str(), "*",
                                                 target.hasWhere ? where.c_str() : nullptr);
    if (set == nullptr) {
      // Measured before the session is closed, so the time shown is that of the query.
      const double seconds = since(started);
      m_c.cache->closeUpdateSession(session);
      const std::string reasons = m_c.log != nullptr ? m_c.log->reasonsSince(m_logged) : "";
      return failure("error: no answer for " + target.table + ": " +
                     (reasons.empty() ? std::string("the plug-in logged no reason") : reasons) +
                     " · " + durationText(seconds));
    }
    // Names and values are copied into strings because the set is released before the table is
    // formatted.
    std::vector<std::string> columns;
    std::string types;
    for (int32 i = 0; i < set->getColCount(); ++i) {
      const char* name = set->getColName(i);
      columns.push_back(name != nullptr ? name : "");
      types.push_back(set->getColType(i));
    }
    std::vector<std::vector<std::string>> rows;
    std::size_t total = 0;
    // Rows past the limit are still stepped over, because `total` needs the full count: with a
    // limit of 100 and 250 rows, 100 are kept and `total` ends at 250. The `continue` skips the
    // copying but not nextRow().
    for (; set->isEndOfSet() == 0; set->nextRow(), ++total) {
      if (rows.size() >= m_c.maxRows) continue;
      std::vector<std::string> row;
      for (int32 i = 0; i < set->getColCount(); ++i) {
        const char* value = set->getStrByIndex(i);
        // A null value becomes an empty string, so the table shows the two alike.
        row.push_back(value != nullptr ? value : "");
      }
      rows.push_back(std::move(row));
    }
    // Has to be asked before Release(), after which the set may be gone.
    const bool backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
    set->Release();
    const double seconds = since(started);
    m_c.cache->closeUpdateSession(session);

    std::string source = backEnd ? "from the back-end" : "local copy";
    // The set itself is local here, yet this thread queried the back-end while answering: the rows
    // were fetched first and then served from the local copy.
    if (!backEnd && backEndQueries() != before) {
      source = "missed: fetched from the back-end and kept locally";
    }
    std::string text = formatRows(columns, rows, types);
    if (total > rows.size()) {
      text += "(" + groupedNumber(static_cast<std::int64_t>(rows.size())) + " of " +
              groupedNumber(static_cast<std::int64_t>(total)) + " rows shown)\n";
    }
    // Uses `total`, not the number of rows kept, so the footer gives the true size of a cut
    // result.
    text += groupedNumber(static_cast<std::int64_t>(total)) +
            (total == 1 ? " row · " : " rows · ") + source + " · " + durationText(seconds) + "\n";
    return {true, false, text};
  }

  std::string formatRows(const std::vector<std::string>& columns,
                         const std::vector<std::vector<std::string>>& rows,
                         const std::string& types) const {
    return rowsTable(columns, rows, true, types);
  }

  // `what` is both the word shown and the switch: "refresh" leaves out the sentence about changed
  // rows.
  CommandOutcome writeOutcome(const char* what, int32 result, double seconds) {
    if (result == 0) {
      const bool write = std::string(what) != "refresh";
      std::string done;
      if (write) {
        // Only a back-end connection that offers its count gives one; the
        // others answer a write with success or failure alone.
        const std::int64_t changed = ObservedBackEnd::changedRowsOnThisThread();
        // A negative count stands for "not told"; 0 is a real answer and prints as "0 rows
        // changed".
        done = changed < 0 ? " · done on the back-end (which does not say how many rows it "
                             "changed); the local copy is refreshed"
                           : " · done on the back-end: " + groupedNumber(changed) +
                                 (changed == 1 ? " row" : " rows") +
                                 " changed; the local copy is refreshed";
      }
      return {true, false, std::string(what) + ": ok · " + durationText(seconds) + done + "\n"};
    }
    static const std::map<int32, const char*> kMeanings = {
        {-1, "illegal arguments"},
        {-2, "the table is not cached"},
        {-4, "no connection to the back-end"},
        {-5, "the back-end refused the statement"},
        {-1001,
         "the back-end took the change, but the local refresh failed: queries go to the back-end "
         "until a refresh succeeds"},
    };
    // A code without an entry is not an error here: it is shown by its number with "see the log".
    auto meaning = kMeanings.find(result);
    const std::string reasons = m_c.log != nullptr ? m_c.log->reasonsSince(m_logged) : "";
    return failure(std::string(what) + " failed (" + std::to_string(result) +
                   "): " + (meaning != kMeanings.end() ? meaning->second : "see the log") + " · " +
                   durationText(seconds) + (reasons.empty() ? "" : "\n  logged: " + reasons));
  }

  // "orders set qty = 0 where id = 5" is cut at the first unquoted "set" and then at the first
  // unquoted "where" after it, giving "orders", "qty = 0" and "id = 5". A quoted 'set' or 'where'
  // inside a value is passed over.
  CommandOutcome update(const std::string& rest) {
    std::size_t set = findWord(rest, "set");
    if (set == std::string::npos)
      return failure("usage: update TABLE set ASSIGNMENTS [where CONDITION]");
    const std::string table = m_c.codec->toData(trim(rest.substr(0, set)));
    std::string tail = rest.substr(set + 3);
    std::size_t where = findWord(tail, "where");
    // Without "where" the position is npos, and substr() then takes the whole tail as assignments.
    const std::string assignments = m_c.codec->toData(trim(tail.substr(0, where)));
    const bool hasWhere = where != std::string::npos;
    const std::string condition = hasWhere ? m_c.codec->toData(trim(tail.substr(where + 5))) : "";
    const auto started = Clock::now();
    // Clears the count an earlier write left on this thread, which writeOutcome() would otherwise
    // report as this one's.
    ObservedBackEnd::forgetChangedRows();
    int32 result = m_c.cache->Update(table.c_str(), assignments.c_str(),
                                     hasWhere ? condition.c_str() : nullptr);
    return writeOutcome("update", result, since(started));
  }

  CommandOutcome remove(const std::string& rest) {
    // The same parsing as for reads, so "delete orders id = 5" carries its condition even without
    // the word "where".
    Target target = parseTarget(rest);
    if (target.table.empty()) return failure("usage: delete TABLE [where CONDITION]");
    const std::string table = m_c.codec->toData(target.table);
    const std::string where = m_c.codec->toData(target.where);
    const auto started = Clock::now();
    ObservedBackEnd::forgetChangedRows();
    int32 result = m_c.cache->DeleteFrom(table.c_str(), target.hasWhere ? where.c_str() : nullptr);
    return writeOutcome("delete", result, since(started));
  }

  // Does not clear the changed-row count, because writeOutcome() does not read it for a refresh.
  CommandOutcome refresh(const std::string& rest) {
    Target target = parseTarget(rest);
    if (target.table.empty()) return failure("usage: refresh TABLE [where CONDITION]");
    const std::string table = m_c.codec->toData(target.table);
    const std::string where = m_c.codec->toData(target.where);
    const auto started = Clock::now();
    int32 result =
        m_c.cache->RefreshLocal(table.c_str(), target.hasWhere ? where.c_str() : nullptr);
    return writeOutcome("refresh", result, since(started));
  }

  // "TABLE (COLUMNS) values (VALUES) [refresh CONDITION]"
  CommandOutcome insert(const std::string& rest) {
    // "orders (id, note) values (7, 'a)b') refresh id = 7" yields the table "orders", the columns
    // "id, note", the values "7, 'a)b'" and the refresh condition "id = 7". A missing piece
    // returns the usage text before anything is called.
    const char* usage = "usage: insert TABLE (COLUMNS) values (VALUES) [refresh CONDITION]";
    std::size_t open = rest.find('(');
    if (open == std::string::npos) return failure(usage);
    const std::string table = trim(rest.substr(0, open));
    // The first closing bracket ends the column list, so a column name cannot contain one.
    std::size_t close = rest.find(')', open);
    if (table.empty() || close == std::string::npos) return failure(usage);
    const std::string columns = trim(rest.substr(open + 1, close - open - 1));
    // findWord() wants white space on both sides, so "values" must stand apart from the brackets
    // around it.
    std::size_t valuesWord = findWord(rest, "values", close + 1);
    if (valuesWord == std::string::npos) return failure(usage);
    std::size_t valuesOpen = rest.find('(', valuesWord);
    if (valuesOpen == std::string::npos) return failure(usage);
    // The values' closing bracket is the last one outside quotes before an
    // optional "refresh".
    std::size_t refreshWord = findWord(rest, "refresh", valuesOpen);
    std::string valuePart =
        rest.substr(valuesOpen + 1, (refreshWord == std::string::npos ? rest.size() : refreshWord) -
                                        valuesOpen - 1);
    valuePart = trim(valuePart);
    // Only the final bracket is checked and removed, which keeps inner ones: "now(), 'x')" becomes
    // "now(), 'x'". Text after the bracket that is not a refresh clause fails here.
    if (valuePart.empty() || valuePart.back() != ')') return failure(usage);
    valuePart.pop_back();
    const std::string refreshWhere =
        refreshWord == std::string::npos ? "" : trim(rest.substr(refreshWord + 7));
    const std::string t = m_c.codec->toData(table);
    const std::string c = m_c.codec->toData(columns);
    const std::string v = m_c.codec->toData(trim(valuePart));
    const std::string r = m_c.codec->toData(refreshWhere);
    const auto started = Clock::now();
    ObservedBackEnd::forgetChangedRows();
    int32 result = m_c.cache->Insert(t.c_str(), c.c_str(), v.c_str(),
                                     refreshWord == std::string::npos ? nullptr : r.c_str());
    return writeOutcome("insert", result, since(started));
  }

  CommandContext& m_c;
  std::uint64_t m_logged = 0;  // the log's last entry when the command began
};

}  // namespace

// An exception derived from std::exception becomes an ordinary failure text with the quit flag
// off, so one bad command does not end the console.
CommandOutcome runCommand(CommandContext& context, const std::string& line) {
  try {
    return Runner(context).run(line);
  } catch (const std::exception& error) {
    return {false, false, std::string("error: ") + error.what() + "\n"};
  }
}

// "query t where a = 'x;y'; tables" gives two commands, because the first semicolon is quoted.
// Order is kept, and blank pieces between separators are dropped.
std::vector<std::string> splitCommands(const std::string& text) {
  std::vector<std::string> commands;
  std::string current;
  bool quoted = false;
  auto flush = [&] {
    if (!trim(current).empty()) commands.push_back(trim(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "#" starts a comment only where a command would begin; later in a command it is ordinary
    // text. The comment is returned as an entry of its own, which run() answers with nothing.
    if (!quoted && trim(current).empty() && c == '#') {
      // A comment runs to the end of its line, ";" and quotes included.
      std::size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      current = text.substr(i, end - i);
      flush();
      // Leaves the index on the newline, and the loop's increment steps past it.
      i = end;
      continue;
    }
    if (c == '\'') quoted = !quoted;
    // A newline ends the command even inside quotes, and the flag is reset, so a forgotten quote
    // spoils its own line but not the ones after it.
    if (c == '\n' || (!quoted && c == ';')) {
      flush();
      quoted = false;
      continue;
    }
    current += c;
  }
  // The last command needs no separator behind it.
  flush();
  return commands;
}

// Fixed text, not built from the dispatch in run(); a command added or renamed there has to be
// changed here by hand.
std::string helpText() {
  return "Management (the plug-in's management functions):\n"
         "  tables                          list the cached tables (GetTableList)\n"
         "  show TABLE [where COND]         a table's rows as the cache answers them (QueryTable)\n"
         "  reload TABLE [where COND]       reload rows of one table locally (UpDateTable)\n"
         "  reload all                      reload every table locally (UpDateMDB)\n"
         "  sync TABLE [where COND]         reload rows and tell the peers (SyncTable)\n"
         "  sync all                        reload every table and tell the peers (SyncMDB)\n"
         "  ranges                          where notices go, or the sync worker's status "
         "(GetUpdateRange),\n"
         "                                  the link, and the change capture's lag and WAL\n"
         "  functions                       the management functions (GetFuncList)\n"
         "The functions' own names work too: GetTableList, QueryTable TABLE [where COND], ...\n"
         "Cache operations:\n"
         "  query TABLE [where COND]        Query: from the local copy or the back-end\n"
         "  key TABLE where COND            QueryByKey: partial tables keep what they fetch\n"
         "  update TABLE set ASSIGNMENTS [where COND]\n"
         "  delete TABLE [where COND]\n"
         "  insert TABLE (COLUMNS) values (VALUES) [refresh COND]\n"
         "  refresh TABLE [where COND]      re-read rows from the back-end and tell the peers\n"
         "Other: help, quit. Several commands may be given on one line, separated by \";\".\n";
}
