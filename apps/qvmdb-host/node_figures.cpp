/*
 * Gathers the counters of the host's parts into one Prometheus text page, and the state of the
 * message link into a short text for people. Both take the link's figures from the same function,
 * so they follow the same rule on whose notice counts to show. The page is built by appending to
 * one string: each family writes its header and then all its samples, since the format wants a
 * family's lines together. Parts that may be absent are tested for null and their families left
 * out, while the management client, cache, log and codec are required for the page. Nothing is
 * kept between calls except the start time.
 */
#include "apps/qvmdb-host/node_figures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/nats_rtransmit.h"

namespace {

double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Taken while the program starts, before main.
const double g_startTime = epochNow();

// Escapes a label value as the text format requires: backslash and double quote get a backslash in
// front, and a line break becomes the two characters \n. The value a"b is written a\"b; unescaped,
// its quote would end the label early.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must be called once per family, before its samples. The help text is written as it stands, so it
// must hold no line break or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The name carries its labels, if it has some, already escaped. Only whole, non-negative values
// fit here; fractions and times go through decimal() instead.
void sample(std::string& out, const std::string& name, unsigned long long value) {
  out += name + " " + std::to_string(value) + "\n";
}

// Nine significant digits suit durations but not epoch times: 1700000000.5 would come out as
// 1.7e+09. Callers with timestamps therefore pass "%.3f", which gives 1700000000.500.
std::string decimal(double value, const char* format = "%.9g") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The change capture's readers, one sample per data source.
void captureFigures(std::string& out, const ChangeCapture& capture) {
  // Read once, so that all the families below describe the same moment.
  const auto readers = capture.figures();
  // Goes through all readers for one figure before the next figure starts, which keeps a family's
  // samples under its header. The value function turns one reader's figures into the sample's
  // text.
  const auto each =
      [&](const char* name, const char* type, const char* help,
          const std::function<std::string(const qvrt::capture::CaptureFigures&)>& value) {
        family(out, name, type, help);
        for (const auto& reader : readers) {
          out += std::string(name) + "{source=\"" + reader.first + "\"} " + value(reader.second) +
                 "\n";
        }
      };
  using Figures = qvrt::capture::CaptureFigures;
  each("qvmdb_capture_reading", "gauge", "1 while this node holds the right to read the changes.",
       [](const Figures& r) { return std::to_string(r.reading ? 1 : 0); });
  each("qvmdb_capture_lag_bytes", "gauge",
       "WAL between the server's end and the confirmed position.",
       [](const Figures& r) { return std::to_string(r.lagBytes); });
  each("qvmdb_capture_lag_seconds", "gauge", "From the last commit to its notices being sent.",
       [](const Figures& r) { return decimal(r.lagSeconds); });
  each("qvmdb_capture_retained_wal_bytes", "gauge", "WAL the replication slot keeps on the server.",
       [](const Figures& r) { return std::to_string(r.retainedBytes); });
  each("qvmdb_capture_retained_wal_over_warning", "gauge",
       "1 while the slot keeps more WAL than the data source's capture_wal_warn.",
       [](const Figures& r) { return std::to_string(r.retainedOverWarning ? 1 : 0); });
  each("qvmdb_capture_transactions_total", "counter", "Commits whose notices were sent.",
       [](const Figures& r) { return std::to_string(r.transactions); });
  each("qvmdb_capture_notices_total", "counter", "Notices the change capture sent.",
       [](const Figures& r) { return std::to_string(r.notices); });
  each("qvmdb_capture_slots_made_total", "counter",
       "Replication slots made (first start, or one that was gone): every captured table reloaded.",
       [](const Figures& r) { return std::to_string(r.slotsMade); });
  each("qvmdb_capture_faults_total", "counter", "Connections lost or streams that did not fit.",
       [](const Figures& r) { return std::to_string(r.faults); });
}

// Writes the series of one histogram; the caller writes the family header, once for all tables.
// The labels must not be empty, because the bucket bound is appended to them after a comma.
void histogram(std::string& out, const std::string& name, const std::string& labels,
               const DurationHistogram& h) {
  auto line = [&](const char* suffix, const std::string& more, const std::string& value) {
    out.append(name).append(suffix).append("{").append(labels).append(more).append("} ");
    out.append(value).append("\n");
  };
  // The stored counts are per bucket, but the format wants each bucket to include all smaller
  // ones. Counts of 2, 3 and 1 are written as 2, 5 and 6.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    below += h.counts[i];
    line("_bucket", ",le=\"" + decimal(DurationHistogram::kBounds[i], "%g") + "\"",
         std::to_string(below));
  }
  // The last bucket takes the total count and not the running sum, so it also covers durations
  // above the highest bound. It has to equal the _count sample below.
  line("_bucket", ",le=\"+Inf\"", std::to_string(h.count));
  line("_sum", "", decimal(h.sum));
  line("_count", "", std::to_string(h.count));
}

// Every configured table appears, with zeros before its first event, so
// that a rate over it starts from the node's start.
void tableFamilies(std::string& out, const std::map<std::string, TableFigures::Table>& tables) {
  family(out, "qvmdb_cache_hits_total", "counter",
         "Queries of a table answered from its local copy without asking the back-end.");
  // The same map is walked again for each family rather than once per table, because a table's
  // samples belong to different families.
  for (const auto& [name, t] : tables) {
    sample(out, "qvmdb_cache_hits_total{table=\"" + label(name) + "\"}", t.hits);
  }
  family(out, "qvmdb_cache_misses_total", "counter",
         "Queries of a table for which the back-end was asked: answered by it, or a missing key "
         "fetched and kept.");
  for (const auto& [name, t] : tables) {
    sample(out, "qvmdb_cache_misses_total{table=\"" + label(name) + "\"}", t.misses);
  }
  family(out, "qvmdb_table_failures_total", "counter",
         "Failed loads (at start-up) and refreshes of a table.");
  for (const auto& [name, t] : tables) {
    sample(out, "qvmdb_table_failures_total{table=\"" + label(name) + "\",stage=\"load\"}",
           t.loadFailures);
    sample(out, "qvmdb_table_failures_total{table=\"" + label(name) + "\",stage=\"refresh\"}",
           t.refreshFailures);
  }
  family(out, "qvmdb_table_last_success_timestamp_seconds", "gauge",
         "When a table's last load or refresh succeeded (seconds since the epoch).");
  for (const auto& [name, t] : tables) {
    // A table that has not succeeded yet gets no sample; a zero would read as a success in 1970.
    if (t.lastSuccess > 0) {
      out += "qvmdb_table_last_success_timestamp_seconds{table=\"" + label(name) + "\"} " +
             decimal(t.lastSuccess, "%.3f") + "\n";
    }
  }
  family(out, "qvmdb_load_duration_seconds", "histogram",
         "How long a table's start-up load took, from its query to its last row (a table whose "
         "query the back-end refused has none).");
  for (const auto& [name, t] : tables) {
    histogram(out, "qvmdb_load_duration_seconds", "table=\"" + label(name) + "\"", t.loads);
  }
  family(out, "qvmdb_refresh_duration_seconds", "histogram",
         "How long a table's local refreshes took (writes, reloads, peers' notices), from the "
         "plug-in's start entry to its success or failure entry.");
  for (const auto& [name, t] : tables) {
    histogram(out, "qvmdb_refresh_duration_seconds", "table=\"" + label(name) + "\"", t.refreshes);
  }
}

void processFamilies(std::string& out, const NodeFigures& f) {
  // Without a link both families are absent, which tells a node that does not use NATS from one
  // whose link is down and shows 0.
  if (f.nats != nullptr) {
    family(out, "qvmdb_nats_connected", "gauge",
           "1 while the node's NATS link is connected to a server, 0 while it is not.");
    sample(out, "qvmdb_nats_connected", f.nats->connected() ? 1 : 0);
    family(out, "qvmdb_nats_reconnections_total", "counter",
           "Times the NATS link came back after losing its server.");
    sample(out, "qvmdb_nats_reconnections_total",
           static_cast<unsigned long long>(f.nats->reconnections()));
  }
  // QVMDB_VERSION is joined to its neighbours by the compiler, so it must be defined as a string
  // literal.
  std::string labels = "version=\"" QVMDB_VERSION "\"";
  if (f.plugins != nullptr) {
    for (const auto& plugin : f.plugins->plugins()) {
      // Only a plug-in that has a cache is named, and the loop stops at the first: a second one
      // would repeat the label names within one sample, which the format does not allow. With
      // none, the sample carries the version alone.
      if (plugin->cache == nullptr) continue;
      labels += ",plugin=\"" + label(plugin->componentId) + "\",plugin_version=\"" +
                std::to_string(plugin->version) + "\",plugin_built=\"" + label(plugin->buildTime) +
                "\"";
      break;
    }
  }
  family(out, "qvmdb_build_info", "gauge", "Always 1; the labels name the build.");
  out += "qvmdb_build_info{" + labels + "} 1\n";
  family(out, "process_start_time_seconds", "gauge",
         "When the host program started (seconds since the epoch).");
  out += "process_start_time_seconds " + decimal(g_startTime, "%.3f") + "\n";
}

// Gives the index of the first column with exactly this name, or -1. Callers must test for -1
// before they index a row with the result.
int column(const ManagementReply& reply, const char* name) {
  for (std::size_t i = 0; i < reply.columns.size(); ++i) {
    if (reply.columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Starts from the transport's counts and lets the worker's counts replace them where the worker
// reports some. The two are not added: with 5 sent by the transport and 40 in the worker's row,
// the result is 40. Absent parts leave their fields at the defaults of LinkFigures.
LinkFigures linkFigures(const NodeFigures& f) {
  LinkFigures link;
  if (f.nats != nullptr) {
    link.nats = true;
    link.connected = f.nats->connected();
    link.servers = f.nats->serverList();
    link.lastError = f.nats->lastError();
    link.reconnections = static_cast<unsigned long long>(f.nats->reconnections());
  }
  if (f.transport != nullptr) {
    link.sent = f.transport->sent();
    link.received = f.transport->received();
    link.failed = f.transport->refused();
    link.outbox = qvrt::natsOutboxSize(f.transport->inner());
  }
  // Without a management client there is no worker to ask, so the transport's figures stand.
  if (f.management == nullptr) return link;
  ManagementReply worker = f.management->call(7);
  const int workerSent = worker.column("send_sync_msg_succ");
  const int workerDone = worker.column("proc_sync_msg_succ");
  // The worker's figures count only if both columns are there and the reply has exactly one row;
  // otherwise the figures gathered above stay.
  if (workerSent >= 0 && workerDone >= 0 && worker.rows.size() == 1) {
    // Message-centre mode: the worker counts its own notices.
    const std::vector<std::string>& row = worker.rows[0];
    link.sent = std::strtoull(row[static_cast<std::size_t>(workerSent)].c_str(), nullptr, 10);
    link.received = std::strtoull(row[static_cast<std::size_t>(workerDone)].c_str(), nullptr, 10);
    // Every notice the plug-in could not publish, for whatever reason.
    const int workerLost = column(worker, "lost_sync_msg");
    // This column is optional. Without it the failed count remains the transport's, even though
    // sent and received now come from the worker.
    if (workerLost >= 0) {
      link.failed = std::strtoull(row[static_cast<std::size_t>(workerLost)].c_str(), nullptr, 10);
    }
  }
  return link;
}

// Writes one line for the link, if the node has one, and one for the notices. The last error
// appears only while the link is down, so an old error is not shown beside a working connection.
std::string linkText(const LinkFigures& link) {
  std::string text;
  if (link.nats) {
    text += "link: NATS " + std::string(link.connected ? "connected" : "NOT connected") + " (" +
            link.servers + ")";
    if (link.reconnections > 0)
      text += ", " + std::to_string(link.reconnections) + " reconnections";
    if (!link.connected && !link.lastError.empty()) text += "; " + link.lastError;
    text += "\n";
  }
  text += "notices: " + std::to_string(link.sent) + " sent, " + std::to_string(link.received) +
          " received, " + std::to_string(link.failed) + " not sent";
  // Waiting notices are already part of the sent count: 12 sent with 3 in the outbox reads "12
  // sent, ...; 3 of those sent wait for a server", not 15.
  if (link.outbox > 0)
    text += "; " + std::to_string(link.outbox) + " of those sent wait for a server";
  return text + "\n";
}

// Builds the whole page afresh on every call. The management client, cache, log and codec are used
// without a test and must be set; the transport, NATS link, plug-ins, back-end and capture may be
// null.
std::string prometheusText(const NodeFigures& f) {
  std::string out;
  ManagementReply tables = f.management->call(1);
  // Columns are found by name, so their order in the reply does not matter. A negative index means
  // the column is missing, and the families that need it are then skipped.
  const int name = tables.column("table_name");
  const int rows = tables.column("recored_count");
  const int status = tables.column("table_status");
  const int policy = tables.column("cache_policy");
  const unsigned long long failed = unusableTables(tables);
  family(out, "qvmdb_tables", "gauge", "Cached tables configured.");
  sample(out, "qvmdb_tables", tables.rows.size());
  family(out, "qvmdb_tables_failed", "gauge",
         "Tables whose local copy is not usable; the back-end answers for them.");
  sample(out, "qvmdb_tables_failed", failed);
  // The policy column is not required here: without it the rows are still written, with every
  // table labelled "partial".
  if (name >= 0 && rows >= 0 && status >= 0) {
    family(out, "qvmdb_table_rows", "gauge", "Rows held in a table's local copy.");
    for (const auto& row : tables.rows) {
      // Names pass through the codec before they become labels. The per-table map further down
      // uses the same conversion, so a table has one name across the page.
      std::string tableName = f.codec->fromData(row[static_cast<std::size_t>(name)]);
      std::string kind =
          policy >= 0 && f.codec->decode(row[static_cast<std::size_t>(policy)].c_str()).english ==
                             "whole table"
              ? "whole"
              : "partial";
      out +=
          "qvmdb_table_rows{table=\"" + label(tableName) + "\",policy=\"" + kind + "\"} " +
          std::to_string(std::strtoll(row[static_cast<std::size_t>(rows)].c_str(), nullptr, 10)) +
          "\n";
    }
    family(out, "qvmdb_table_usable", "gauge",
           "1 while a table's local copy answers, 0 while the back-end does.");
    for (const auto& row : tables.rows) {
      std::string tableName = f.codec->fromData(row[static_cast<std::size_t>(name)]);
      // Status "0" is the usable state, so the sample turns it round: "0" gives 1, and other text
      // gives 0.
      out += "qvmdb_table_usable{table=\"" + label(tableName) + "\"} " +
             (row[static_cast<std::size_t>(status)] == "0" ? "1" : "0") + "\n";
    }
  }

  family(out, "qvmdb_queries_total", "counter",
         "Queries through this host, by where they were answered.");
  sample(out, "qvmdb_queries_total{answered=\"local\"}", f.cache->localAnswers());
  sample(out, "qvmdb_queries_total{answered=\"backend\"}", f.cache->backEndAnswers());
  sample(out, "qvmdb_queries_total{answered=\"none\"}", f.cache->failedQueries());
  family(out, "qvmdb_writes_total", "counter",
         "Writes and refreshes through this host, by outcome.");
  // Failed writes are part of writes(), so they are taken off to get the good ones: 10 writes with
  // 2 failed give ok 8 and failed 2.
  sample(out, "qvmdb_writes_total{result=\"ok\"}", f.cache->writes() - f.cache->failedWrites());
  sample(out, "qvmdb_writes_total{result=\"failed\"}", f.cache->failedWrites());
  family(out, "qvmdb_refreshes_total", "counter",
         "Local refreshes the plug-in reported: started, succeeded, failed.");
  sample(out, "qvmdb_refreshes_total{result=\"started\"}", f.log->refreshesStarted());
  sample(out, "qvmdb_refreshes_total{result=\"succeeded\"}", f.log->refreshesSucceeded());
  sample(out, "qvmdb_refreshes_total{result=\"failed\"}", f.log->refreshesFailed());

  const LinkFigures link = linkFigures(f);
  const unsigned long long sent = link.sent, received = link.received, refused = link.failed;
  family(out, "qvmdb_notices_sent_total", "counter", "Change notices sent to peers.");
  sample(out, "qvmdb_notices_sent_total", sent);
  family(out, "qvmdb_notices_refused_total", "counter",
         "Change notices not sent: refused by the transport, or not published.");
  sample(out, "qvmdb_notices_refused_total", refused);
  family(out, "qvmdb_notices_failed_total", "counter",
         "Change notices not sent (the same count as qvmdb_notices_refused_total).");
  // Both names carry the same variable; a change to one sample has to be made to the other as
  // well.
  sample(out, "qvmdb_notices_failed_total", refused);
  family(out, "qvmdb_notices_received_total", "counter",
         "Change notices received from peers (message centre: those applied).");
  sample(out, "qvmdb_notices_received_total", received);
  // The numbering of notices and the outbox, as the worker's row shows them.
  struct WorkerFigure {
    const char* column;
    const char* name;
    const char* type;
    const char* help;
  };
  // Each row ties a column of the worker's reply to the family made from it. A further column can
  // be published by adding a row here; the loop below needs no change.
  static const WorkerFigure kWorkerFigures[] = {
      {"seq_gaps", "qvmdb_notice_gaps_total", "counter",
       "Gaps in a peer's numbered notices: notices missed, repaired by reading every table."},
      {"seq_duplicates", "qvmdb_notice_duplicates_total", "counter",
       "Notices received again (a resend or a replay) and skipped."},
      {"unreadable_msg", "qvmdb_notices_unreadable_total", "counter",
       "Notices that could not be read, repaired by reading every table."},
      {"notice_repairs", "qvmdb_notice_repairs_total", "counter",
       "Reloads of every table run for gaps and unreadable notices."},
      {"outbox_msgs", "qvmdb_outbox_notices", "gauge", "Notices of this node waiting to be sent."},
      {"outbox_oldest_ms", "qvmdb_outbox_oldest_milliseconds", "gauge",
       "How long the oldest waiting notice has waited."},
      {"outbox_overflows", "qvmdb_outbox_overflows_total", "counter",
       "Times the outbox was full: its notices were replaced by a reload of every table."},
  };
  // Asked again because linkFigures() does not hand out the reply it used. These figures can
  // therefore be slightly newer than the notice counts above.
  const ManagementReply worker = f.management->call(7);
  for (const WorkerFigure& figure : kWorkerFigures) {
    const int at = column(worker, figure.column);
    // The test comes before the header, so a column that is not reported leaves no trace on the
    // page rather than a false zero.
    if (at < 0 || worker.rows.size() != 1) continue;
    family(out, figure.name, figure.type, figure.help);
    sample(out, figure.name,
           std::strtoull(worker.rows[0][static_cast<std::size_t>(at)].c_str(), nullptr, 10));
  }
  // Left out for a node without NATS, where an outbox of 0 would suggest that one exists.
  if (link.nats) {
    family(out, "qvmdb_notices_outbox", "gauge",
           "Change notices held until a NATS server takes them.");
    sample(out, "qvmdb_notices_outbox", static_cast<unsigned long long>(link.outbox));
  }
  if (f.backend != nullptr) {
    family(out, "qvmdb_backend_statements_total", "counter", "Statements run on the back-end.");
    sample(out, "qvmdb_backend_statements_total{kind=\"query\"}", f.backend->queries());
    sample(out, "qvmdb_backend_statements_total{kind=\"update\"}", f.backend->updates());
  }
  // An empty capture has no readers, and its families would be headers without samples.
  if (f.capture != nullptr && !f.capture->empty()) captureFigures(out, *f.capture);
  family(out, "qvmdb_log_entries_total", "counter", "Log entries written.");
  sample(out, "qvmdb_log_entries_total", f.log->entries());

  // A copy, so the entries added below do not reach the log's own figures.
  std::map<std::string, TableFigures::Table> perTable = f.log->tables().snapshot();
  if (name >= 0) {
    // Indexing the map is enough: it adds a zeroed entry for a table the log has not seen and
    // leaves an existing one as it is. If the log knows only A while A and B are configured, B now
    // appears with zeros.
    for (const auto& row : tables.rows)
      perTable[f.codec->fromData(row[static_cast<std::size_t>(name)])];
  }
  tableFamilies(out, perTable);
  processFamilies(out, f);
  return out;
}
