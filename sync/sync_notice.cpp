// Packing and reading the sync notice and the texts of its faults.
#include "sync/sync_notice.h"

namespace qvsync {

namespace {

constexpr char kFieldType = 'S';
constexpr int32 kFieldWidth = 255;
constexpr int32 kFieldScale = 4;
constexpr std::size_t kMaxLogText = 1023;

}  // namespace

// Columns are declared first and the single row's values follow in the same order. "puber" has to
// be present in both parts or in neither, otherwise each value would land under its neighbour's
// name.
IPacker* packNotice(IPackService* service, const char* puber, const char* tableName,
                    const char* where) {
  IPacker* packer = service != nullptr ? service->GetPacker(1) : nullptr;
  if (packer == nullptr) return nullptr;
  packer->StartPacking();
  if (puber != nullptr) packer->AddColumn(kFieldPuber, kFieldType, kFieldWidth, kFieldScale);
  packer->AddColumn(kFieldTableName, kFieldType, kFieldWidth, kFieldScale);
  packer->AddColumn(kFieldWhere, kFieldType, kFieldWidth, kFieldScale);
  if (puber != nullptr) packer->PutString(puber);
  packer->PutString(tableName);
  packer->PutString(where != nullptr ? where : "");
  packer->FinishPacking();
  return packer;
}

NoticeFault readNotice(IPackService* service, IESBMessage* message, bool withPuber,
                       Notice* notice) {
  IESBItem* body = message != nullptr ? message->GetItem(kItemBody) : nullptr;
  int32 length = 0;
  const void* data = body != nullptr ? body->GetRawData(&length, 0) : nullptr;
  // A NULL message, a missing item and an item without bytes all end here, before the unpacker is
  // asked for.
  if (data == nullptr || length <= 0) return NoticeFault::kEmpty;
  IR4ResultSet* set = service != nullptr ? service->OpenUnpacker(data, length) : nullptr;
  if (set == nullptr) return NoticeFault::kMalformed;
  // A set without rows reads its fields as empty texts: incomplete.
  const char* tableName = set->getStrByName(kFieldTableName);
  const char* where = set->getStrByName(kFieldWhere);
  // The empty text stands in for a field that was not asked for, so the NULL check below passes
  // and the emptiness check is skipped.
  const char* puber = withPuber ? set->getStrByName(kFieldPuber) : "";
  NoticeFault fault = NoticeFault::kNone;
  // An empty condition is accepted, because packNotice sends a NULL one that way; only a NULL
  // result counts as missing.
  if (tableName == nullptr || where == nullptr || puber == nullptr || tableName[0] == '\0' ||
      (withPuber && puber[0] == '\0')) {
    fault = NoticeFault::kIncomplete;
  } else {
    // Copied before the set is released below, since the pointers come from the set. On a fault
    // the caller's notice stays untouched.
    notice->tableName = tableName;
    notice->where = where;
    if (withPuber) notice->puber = puber;
  }
  set->Release();
  return fault;
}

const char* faultText(NoticeFault fault) {
  switch (fault) {
    case NoticeFault::kEmpty: return "同步通知为空";
    case NoticeFault::kMalformed: return "同步通知格式错误";
    case NoticeFault::kIncomplete: return "同步通知信息不完整";
    case NoticeFault::kNone: break;
  }
  return "";
}

std::string unknownTableText(const std::string& tableName) {
  std::string text = "同步通知指定的缓存表[" + tableName + "]不存在";
  // The limit counts bytes, not characters. The fixed text takes 41 bytes in UTF-8, so a table
  // name longer than 982 bytes loses the end of the message.
  if (text.size() > kMaxLogText) text.resize(kMaxLogText);
  return text;
}

}  // namespace qvsync
