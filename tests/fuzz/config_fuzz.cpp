// Fuzz target: an arbitrary byte string as a plug-in configuration, parsed
// by the runtime's configuration service and read by CMdbConfig. Whatever
// the input, nothing may crash or leak, and the model must keep its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/mdb_config.h"
#include "platform/runtime/config/config_service.h"
#include "store/mdb_tools.h"
#include "tests/support/recording_log.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool terminatedWithin(const char* field, std::size_t capacity) {
  return std::memchr(field, '\0', capacity) != nullptr;
}

void checkRanges(const SyncRange* head) {
  for (const SyncRange* r = head; r != nullptr; r = r->lpNext) {
    check(terminatedWithin(r->ar_group_name, sizeof r->ar_group_name));
    check(terminatedWithin(r->as_group_name, sizeof r->as_group_name));
    check(terminatedWithin(r->ar_ospf_name, sizeof r->ar_ospf_name));
    check(terminatedWithin(r->ar_nbr_name, sizeof r->ar_nbr_name));
    check(r->as_no >= 0 && r->as_no <= 255);
  }
}

// Touches every node the way a reader would.
void walk(IConfigNode* node, int depth) {
  if (depth > 64) return;
  for (IConfigNode* child = node->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    const char* text = child->getText();
    if (text != nullptr) check(text[0] != '\0');
    (void)child->getAttrValue("name");
    walk(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  IConfigNode* root = qvrt::loadConfigString(xml.c_str());
  if (root == nullptr) return 0;
  walk(root, 0);
  // The first line doubles as a path, to exercise the path rules.
  const std::string path = xml.substr(0, xml.find('\n'));
  (void)root->getChildByPath(path.c_str());
  {
    qvtest::RecordingLog log;
    CMdbTools tools(&log);
    CMdbConfig config(root, &log, nullptr,
                      [&tools](TableInfo* table) { return tools.getSelectSql(table, nullptr); });
    int32 count = 0;
    for (const TableInfo* t = config.tables(); t != nullptr; t = t->lpNext) {
      ++count;
      check(t->szTableName != nullptr && t->szTableName[0] != '\0');
      check(t->szLogicName != nullptr && t->szLogicName[0] != '\0');
      check(t->szSelect != nullptr && t->szFrom != nullptr && t->szSql != nullptr);
      check(t->iCachePolicy == 0 || t->iCachePolicy == 1);
      check(t->szWhere == nullptr || std::strchr(t->szWhere, '{') == nullptr);
      check(config.findTableInfo(t->szTableName) == t);  // names are unique
      for (const IndexInfo* i = t->lpIndexs; i != nullptr; i = i->lpNext) {
        check(i->szName != nullptr && i->iType >= 0 && i->iType <= 2);
      }
      checkRanges(t->lpSyncs);
    }
    check(count == config.tableCount());
    checkRanges(config.ranges());
  }
  root->Release();
  return 0;
}
