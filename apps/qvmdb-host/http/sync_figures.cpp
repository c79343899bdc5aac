/*
 * Asks the plug-in's management functions for its synchronisation counters and writes them as
 * Prometheus families or as console lines. Columns are found by name in each reply, so a plug-in
 * that lacks a function or a column loses just that part of the output. syncFamilies and syncText
 * make their own management calls, while tableNoticeFamilies works on a table list its caller has
 * already fetched. The functions keep no state between calls: text is appended to the caller's
 * string or returned.
 */
#include "apps/qvmdb-host/http/sync_figures.h"

#include <cstdio>
#include <cstdlib>

#include "apps/qvmdb-host/http/prometheus_text.h"

namespace {

using prometheus::family;
using prometheus::label;

// Checks no bounds: the column must already have been found (not -1) and the row must exist, since
// a negative column would turn into a huge index.
const std::string& at(const ManagementReply& reply, std::size_t row, int column) {
  return reply.rows[row][static_cast<std::size_t>(column)];
}

// Text without leading digits gives 0, and a leading minus is kept, which the refresh age relies
// on to tell "none yet".
long long number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A plug-in text in English when it has an English line, else as it is.
std::string english(const TextCodec& codec, const std::string& value) {
  // Used for texts that come from the plug-in's own vocabulary, such as the link state; peer and
  // table names go through fromData instead, so that they are not replaced by an English line.
  DecodedText decoded = codec.decode(value.c_str());
  return decoded.english.empty() ? decoded.text : decoded.english;
}

// Ties one column of a management reply to the Prometheus family it is shown as. The column must
// be spelled as the plug-in spells it, for a name that is not found silently drops the family.
struct Figure {
  const char* column;
  const char* name;
  const char* type;
  const char* help;
};

}  // namespace

// Appends the node-wide families first and the peers' family last; each early return leaves what
// was appended before it in place.
void syncFamilies(std::string& out, ManagementClient& management, const TextCodec& codec) {
  if (management.functionId("GetSyncStatus") < 0) return;
  const ManagementReply status = management.call(management.functionId("GetSyncStatus"));
  // The status is a single row; with none or several there is no telling which figures are the
  // node's, so nothing is written.
  if (status.rows.size() != 1) return;
  static const Figure kFigures[] = {
      {"seq_gaps", "qvmdb_notice_gaps_total", "counter",
       "Gaps in a peer's numbered notices (a peer first heard from the middle of its run "
       "included): notices missed, repaired by reading the tables again."},
      {"seq_duplicates", "qvmdb_notice_duplicates_total", "counter",
       "Notices received again (a resend or a replay) and skipped."},
      {"new_senders", "qvmdb_notice_new_senders_total", "counter",
       "Runs of peers heard for the first time: a peer's first start seen, or a restart."},
      {"unreadable_msg", "qvmdb_notices_unreadable_total", "counter",
       "Notices that could not be read, repaired by reading every table."},
      {"notice_repairs", "qvmdb_notice_repairs_total", "counter",
       "Reloads of the tables run because notices may have been missed (gaps, restarts, "
       "unreadable notices, a lost connection to the message centre)."},
      {"outbox_msgs", "qvmdb_outbox_notices", "gauge", "Notices of this node waiting to be sent."},
      {"outbox_oldest_ms", "qvmdb_outbox_oldest_milliseconds", "gauge",
       "How long the oldest waiting notice has waited."},
      {"outbox_overflows", "qvmdb_outbox_overflows_total", "counter",
       "Times the outbox was full: its notices were replaced by a reload of every table."},
  };
  for (const Figure& figure : kFigures) {
    const int column = status.column(figure.column);
    // Skipped before the header is written, so that an older or smaller status reply does not
    // leave a HELP and TYPE without a sample.
    if (column < 0) continue;
    family(out, figure.name, figure.type, figure.help);
    out += std::string(figure.name) + " " + std::to_string(number(at(status, 0, column))) + "\n";
  }
  const int state = status.column("link_state");
  // A state is a text and a sample must be a number, so the text goes into a label and the value
  // stays 1. A change of state therefore shows as a different series, not as a different value.
  if (state >= 0) {
    family(out, "qvmdb_sync_link_info", "gauge",
           "Always 1; the label is the state of the link that carries the notices, as the "
           "plug-in sees it.");
    out +=
        "qvmdb_sync_link_info{state=\"" + label(english(codec, at(status, 0, state))) + "\"} 1\n";
  }
  const int32 peersId = management.functionId("GetSyncPeers");
  // The peers come from a function of their own; a plug-in without it still gets the families
  // above.
  if (peersId < 0) return;
  const ManagementReply peers = management.call(peersId);
  const int peer = peers.column("peer");
  const int heard = peers.column("heard_ms_ago");
  if (peer < 0 || heard < 0) return;
  // Written once, ahead of the loop: the samples of a family must stand together under one header.
  // With no peers the header stands alone.
  family(out, "qvmdb_peer_last_heard_seconds", "gauge",
         "Seconds since a peer's last numbered notice reached this node.");
  for (std::size_t row = 0; row < peers.rows.size(); ++row) {
    char seconds[32];
    // The column is in milliseconds and the family in seconds: 1234 becomes "1.234". The 32 bytes
    // hold the longest 64-bit count in this form.
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(number(at(peers, row, heard))) / 1000.0);
    out += "qvmdb_peer_last_heard_seconds{peer=\"" + label(codec.fromData(at(peers, row, peer))) +
           "\"} " + seconds + "\n";
  }
}

void tableNoticeFamilies(std::string& out, const ManagementReply& tables, const TextCodec& codec) {
  const int name = tables.column("table_name");
  // The name is the label that tells the samples apart, so without it no family can be written.
  if (name < 0) return;
  static const Figure kFigures[] = {
      {"notices_received", "qvmdb_table_notices_received_total", "counter",
       "Peers' notices that named a table."},
      {"notices_applied", "qvmdb_table_notices_applied_total", "counter",
       "Peers' notices of a table whose refresh succeeded."},
      {"gap_repairs", "qvmdb_table_gap_repairs_total", "counter",
       "Reloads of a table run because notices of it may have been missed."},
      {"verify_differences", "qvmdb_table_verify_differences_total", "counter",
       "Rows of a table the background comparison found different from the back-end (each "
       "repaired): should stay 0."},
      {"stale_answers", "qvmdb_table_stale_answers_total", "counter",
       "Queries of a table answered from its older local copy while its back-end was away "
       "(stale_answers=\"1\")."},
  };
  // Families outside, tables inside: each family's samples for all tables follow its one header,
  // as the format asks. Turning the loops round would scatter a family over the text.
  for (const Figure& figure : kFigures) {
    const int column = tables.column(figure.column);
    if (column < 0) continue;
    family(out, figure.name, figure.type, figure.help);
    for (std::size_t row = 0; row < tables.rows.size(); ++row) {
      out += std::string(figure.name) + "{table=\"" + label(codec.fromData(at(tables, row, name))) +
             "\"} " + std::to_string(number(at(tables, row, column))) + "\n";
    }
  }
  const int age = tables.column("refresh_age_ms");
  if (age < 0) return;
  family(out, "qvmdb_table_refresh_age_seconds", "gauge",
         "Seconds since a table's last successful load or refresh (none yet: no sample).");
  for (std::size_t row = 0; row < tables.rows.size(); ++row) {
    const long long ms = number(at(tables, row, age));
    // A negative age means the table was never loaded. Written as a number it would look like the
    // freshest table of all; leaving the sample out keeps it apart from a real age such as 2500,
    // written "2.500".
    if (ms < 0) continue;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(ms) / 1000.0);
    out += "qvmdb_table_refresh_age_seconds{table=\"" +
           label(codec.fromData(at(tables, row, name))) + "\"} " + seconds + "\n";
  }
}

// Builds the console's form of the same figures. The values are copied as the plug-in's texts and
// not parsed, apart from the two that are put into English.
std::string syncText(ManagementClient& management, const TextCodec& codec) {
  if (management.functionId("GetSyncStatus") < 0) return "";
  const ManagementReply status = management.call(management.functionId("GetSyncStatus"));
  if (status.rows.size() != 1) return "";
  // A missing column shows as "?" so that the line keeps its shape.
  auto get = [&](const char* column) {
    const int at = status.column(column);
    return at >= 0 ? status.rows[0][static_cast<std::size_t>(at)] : std::string("?");
  };
  std::string text = "sync: " + english(codec, get("sync_mode")) + ", " +
                     english(codec, get("link_state")) + "; outbox " + get("outbox_msgs");
  // The age says something only when notices wait: with 3 of them and 1500 the line reads "outbox
  // 3 (oldest 1500 ms)".
  if (get("outbox_msgs") != "0") text += " (oldest " + get("outbox_oldest_ms") + " ms)";
  text += ", " + get("outbox_overflows") + " overflows; gaps " + get("seq_gaps") + ", duplicates " +
          get("seq_duplicates") + ", new senders " + get("new_senders") + ", unreadable " +
          get("unreadable_msg") + ", repairs " + get("notice_repairs") + "\n";
  const int32 peersId = management.functionId("GetSyncPeers");
  // Without the function an empty reply stands in, and its lack of rows leads to "none heard"
  // below.
  const ManagementReply peers = peersId >= 0 ? management.call(peersId) : ManagementReply{};
  const int peer = peers.column("peer");
  const int seq = peers.column("last_seq");
  const int heard = peers.column("heard_ms_ago");
  text += "peers:";
  if (peer < 0 || seq < 0 || heard < 0 || peers.rows.empty()) return text + " none heard\n";
  // Gives, for two peers, "peers: A #12 300 ms ago, B #7 40 ms ago": the name, its last sequence
  // number and the time since it was heard.
  for (std::size_t row = 0; row < peers.rows.size(); ++row) {
    text += (row > 0 ? ", " : " ") + codec.fromData(at(peers, row, peer)) + " #" +
            at(peers, row, seq) + " " + at(peers, row, heard) + " ms ago";
  }
  return text + "\n";
}
