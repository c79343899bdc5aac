/*
 * Publishes row changes of PostgreSQL data sources as notices on the message centre, for the
 * cached tables read from them. configure() turns the configuration into one settings entry for
 * each source with capture="on"; start() then gives each entry a publisher and a reader. The
 * reader gets two callbacks: one packs and publishes a notice, the other writes to the log.
 * configure() must come before start(), and stop() ends the readers but keeps the settings.
 */
#include "apps/qvmdb-host/services/change_capture.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "host/mc_client.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

constexpr const char* kTopic = "qvmdb_sync";
// The longest wait of a publication on a full subscriber queue; past it
// the commit is read again rather than lost.
constexpr int32 kPublishWaitMs = 5000;

// A missing node, a missing attribute and an empty value all come back as an empty string, so
// callers need only one test.
std::string attribute(IConfigNode* node, const char* name) {
  const char* value = node != nullptr ? node->getAttrValue(name) : nullptr;
  return value != nullptr ? value : "";
}

std::string trimmed(const char* text) {
  std::string value = text != nullptr ? text : "";
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since the substr below needs a real first position.
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // With <= an empty text still makes one pass, and the last item is handled with comma equal to
  // the text's size, after which start passes the end. Empty items are dropped: "id, code,," gives
  // "id" and "code".
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = trimmed(text.substr(start, comma - start).c_str());
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

// A <from> that names one table (optionally schema-qualified), lower-cased
// as the server folds an unquoted name; empty for anything else (joins,
// subqueries, several tables), which cannot be captured by its name.
std::string singleTable(const std::string& from) {
  // "Public.Orders" becomes "public.orders", while "orders o" and "a,b" give an empty string
  // because of the blank and the comma. A quoted name is turned down too, as folding its case
  // could change which table it means.
  std::string name;
  for (char c : from) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      return std::string();
    }
  }
  return name;
}

// A size in bytes: digits, then optionally a unit of 1024 steps, written as
// PostgreSQL writes its own sizes (kB, MB, GB, TB) or as KiB, MiB, GiB,
// TiB, any case. False for anything else, or past 2^64.
bool readSize(const std::string& text, std::uint64_t* bytes) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull cannot
  // overflow; twenty digits might.
  if (digits == 0 || digits > 19) return false;
  std::string unit;
  for (char c : trimmed(text.substr(digits).c_str())) {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::vector<std::pair<std::string, int>> units = {
      {"", 0},     {"b", 0},   {"kb", 10},  {"kib", 10}, {"mb", 20},
      {"mib", 20}, {"gb", 30}, {"gib", 30}, {"tb", 40},  {"tib", 40}};
  for (const auto& known : units) {
    if (known.first != unit) continue;
    const std::uint64_t number = std::stoull(text.substr(0, digits));
    // Tests the shift before doing it. For "tb" the limit is 2^24 - 1: 16777215TB passes and
    // 16777216TB, exactly 2^64 bytes, is refused. A plain "16MB" gives 16 << 20 = 16777216.
    if (known.second > 0 && number > (~std::uint64_t{0} >> known.second)) return false;
    *bytes = number << known.second;
    return true;
  }
  return false;
}

// Packs one notice in the message-centre form; a whole-table one carries
// scope "table", on which a partial table drops its rows rather than
// loading all of them.
IPacker* packNotice(IPackService* packs, const std::string& puber, const std::string& table,
                    const std::string& where) {
  // The caller owns the returned packer and must release it. Once one step fails, result stays
  // non-zero and the remaining steps are skipped, so a single check at the end covers them all.
  IPacker* packer = packs->GetPacker(1);
  if (packer == nullptr) return nullptr;
  const std::vector<std::pair<const char*, std::string>> fields = {
      {"puber", puber}, {"table_name", table}, {"where", where}};
  int32 result = packer->StartPacking();
  for (const auto& field : fields) {
    // The width grows with the value, so a condition longer than 255 bytes still gets a column
    // wide enough for it.
    const int32 width = std::max<int32>(255, static_cast<int32>(field.second.size()));
    if (result == 0) result = packer->AddColumn(field.first, 'S', width, 4);
  }
  if (result == 0 && where.empty()) result = packer->AddColumn("scope", 'S', 255, 4);
  // Values go in the order in which the columns were added, with "scope" last in both.
  for (const auto& field : fields) {
    if (result == 0) result = packer->PutString(field.second.c_str());
  }
  if (result == 0 && where.empty()) result = packer->PutString("table");
  if (result == 0) result = packer->FinishPacking();
  if (result != 0) {
    packer->Release();
    return nullptr;
  }
  return packer;
}

}  // namespace

struct ChangeCapture::Source {
  std::string name;
  IPublisher* publisher = nullptr;  // owned; outlives the reader that uses it
  std::unique_ptr<qvrt::capture::CaptureReader> reader;
  // The reader is stopped first because its send callback holds the publisher as a bare pointer.
  ~Source() {
    if (reader != nullptr) reader->stop();
    if (publisher != nullptr) publisher->Release();
  }
};

ChangeCapture::ChangeCapture() = default;
ChangeCapture::~ChangeCapture() { stop(); }

// A configuration without data sources, or with none set to capture, succeeds and leaves nothing
// to start. For a captured source, a wrong driver, no message-centre sync, an unreadable size or
// no usable table ends the call with a reason in error.
bool ChangeCapture::configure(IConfigNode* root, const std::string& baseDir, std::string& error) {
  IConfigNode* sources = root != nullptr ? root->getChildByPath("datasources") : nullptr;
  if (sources == nullptr) return true;
  const std::vector<qvrt::DataSourceConfig> configs =
      qvrt::readDataSources(sources, nullptr, baseDir);
  IConfigNode* tables = root->getChildByPath("plugin/args/qvmdb");
  // The notices go on the message centre: without its worker no node
  // would take them, and every captured change would be lost unsaid.
  const bool centre = attribute(root->getChildByPath("plugin/args"), "mc_sync") == "1";
  for (IConfigNode* node = sources->getFirstChild(); node != nullptr;
       node = node->getNextSibling()) {
    if (attribute(node, "capture") != "on") continue;
    const std::string name = attribute(node, "name");
    const qvrt::DataSourceConfig* config = nullptr;
    for (const qvrt::DataSourceConfig& candidate : configs) {
      if (candidate.name == name) config = &candidate;
    }
    if (config == nullptr || config->driver != "postgresql") {
      error = "data source " + name +
              ": capture=\"on\" needs a PostgreSQL source (SQLite has no change stream)";
      return false;
    }
    if (!centre) {
      error = "data source " + name +
              ": capture=\"on\" needs the plug-in's message-centre sync (mc_sync=\"1\")";
      return false;
    }
    qvrt::capture::CaptureSettings settings;
    settings.conninfo = config->path_or_conninfo;
    if (!config->passfile.empty()) {
      settings.conninfo += " passfile='";
      settings.conninfo += config->passfile;
      settings.conninfo += "'";
    }
    // A source named "orders" gets the slot "qvmdb_orders" unless capture_slot names another, and
    // the publication takes the slot's name unless it is set as well.
    settings.slot =
        attribute(node, "capture_slot").empty() ? "qvmdb_" + name : attribute(node, "capture_slot");
    settings.publication = attribute(node, "capture_publication").empty()
                               ? settings.slot
                               : attribute(node, "capture_publication");
    const std::string warn = attribute(node, "capture_wal_warn");
    // Without the attribute the default in CaptureSettings stands, and readSize() writes only when
    // it succeeds.
    if (!warn.empty() && !readSize(warn, &settings.retainedWarnBytes)) {
      error = "data source " + name;
      error += ": capture_wal_warn=\"";
      error += warn;
      error += "\" is not a size (bytes, or a number with kB, MB, GB or TB; 0 for no warning)";
      return false;
    }
    for (IConfigNode* t = tables != nullptr ? tables->getFirstChild() : nullptr; t != nullptr;
         t = t->getNextSibling()) {
      // A cached table belongs to the source that its logic_name names. One whose <from> is not a
      // single plain table is passed over without an error, and the source fails only when no
      // table is left.
      if (attribute(t, "logic_name") != name) continue;
      IConfigNode* from = t->getChildByPath("statement/from");
      const std::string table = singleTable(trimmed(from != nullptr ? from->getText() : nullptr));
      if (table.empty()) continue;
      settings.tables.push_back(
          {table, attribute(t, "name"), splitList(attribute(t, "capture_key"))});
    }
    if (settings.tables.empty()) {
      error = "data source " + name +
              ": capture=\"on\" but no cached table is read from one table of it";
      return false;
    }
    settings_.emplace_back(name, settings);
  }
  return true;
}

bool ChangeCapture::start(IKnown* core, IPackService* packs, ILogService* log, std::string& error) {
  // With nothing to capture, a node without a message centre is still accepted.
  if (settings_.empty()) return true;
  void* api = nullptr;
  void* client = nullptr;
  if (core == nullptr || packs == nullptr || core->QueryInterface("mcapi", &api) == 0 ||
      api == nullptr || static_cast<IKnown*>(api)->QueryInterface("mcclientapi", &client) == 0 ||
      client == nullptr) {
    error = "change capture: the node has no message centre to publish on";
    return false;
  }
  for (auto& entry : settings_) {
    IPublisher* publisher = static_cast<IMcClientApi*>(client)->NewPublish(64, 0);
    if (publisher == nullptr) {
      error = "change capture: the message centre gives no publisher";
      return false;
    }
    // Not a node's name: every node, the reader's too, takes the notices.
    const std::string puber = "capture#" + entry.second.slot;
    // Runs for the reader and returns true only when the publication gave 0; failed packing or a
    // missing view counts as not sent. The callbacks keep packs and log as bare pointers, so both
    // must stay valid until stop().
    auto send = [publisher, packs, puber](const std::string& table, const std::string& where) {
      IPacker* packer = packNotice(packs, puber, table, where);
      if (packer == nullptr) return false;
      IPackedView* view = packer->PackedView();
      const int32 result =
          view != nullptr ? publisher->PublishPacked(kTopic, view, kPublishWaitMs, false) : -1;
      packer->Release();
      return result == 0;
    };
    const std::string source = entry.first;
    auto note = [log, source](const std::string& text) {
      if (log != nullptr) log->logError("ChangeCapture", 0, source.c_str(), text.c_str());
    };
    sources_.push_back(std::make_unique<Source>());
    sources_.back()->name = source;
    // From here the Source owns the publisher and releases it when it is destroyed.
    sources_.back()->publisher = publisher;
    sources_.back()->reader =
        std::make_unique<qvrt::capture::CaptureReader>(entry.second, send, note);
    sources_.back()->reader->start();
  }
  return true;
}

// Destroying each Source stops its reader and then releases its publisher. Since settings_
// remains, a later start() can build them again.
void ChangeCapture::stop() { sources_.clear(); }

// Reads sources_ without a lock, so it must not overlap start() or stop().
std::vector<std::pair<std::string, qvrt::capture::CaptureFigures>> ChangeCapture::figures() const {
  std::vector<std::pair<std::string, qvrt::capture::CaptureFigures>> out;
  for (const auto& source : sources_) out.emplace_back(source->name, source->reader->figures());
  return out;
}
