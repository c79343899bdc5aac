// Packing and reading the sync notice and the texts of its faults.
#include "sync/sync_notice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qvsync {

namespace {

constexpr char kFieldType = 'S';
constexpr int32 kFieldWidth = 255;
constexpr int32 kFieldScale = 4;
constexpr std::size_t kMaxLogText = 1023;
// Sizes both arrays in packNotice. An entry added there without raising this does not compile; a
// text missing at the end is NULL and its field is skipped.
constexpr int kFields = 7;

// A sequence number: decimal digits only, above 0.
bool readSeq(const char* text, std::uint64_t* seq) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so the loop cannot overflow;
  // a 20-digit one might.
  if (text == nullptr || text[0] == '\0' || std::strlen(text) > 19) return false;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  *seq = value;
  // "007" reads as 7, while "0" is refused although *seq has already been set to 0.
  return value > 0;
}

}  // namespace

IPacker* packNotice(IPackService* service, const char* puber, const char* tableName,
                    const char* where, std::string* failure, const NoticeStamp* stamp,
                    bool wholeTable) {
  IPacker* packer = service != nullptr ? service->GetPacker(1) : nullptr;
  if (packer == nullptr) {
    if (failure != nullptr) *failure = kNoPackerText;
    return nullptr;
  }
  // Must come before the length check, which cannot take NULL.
  if (where == nullptr) where = "";
  // Exactly 262144 bytes still travel as a condition; one byte more turns the notice into one for
  // the whole table, with the condition emptied below.
  if (std::strlen(where) > kMaxNoticeCondition) wholeTable = true;
  if (wholeTable) where = "";
  // Held in a local because `texts` keeps a pointer into it until packing ends.
  const std::string seq = stamp != nullptr ? std::to_string(stamp->seq) : std::string();
  // Each field as wide as its text: peers read the whole text back whatever
  // its length, and the usual notice keeps the width it always had.
  const char* names[kFields] = {kFieldPuber,  kFieldTableName, kFieldWhere, kFieldScope,
                                kFieldOrigin, kFieldRun,       kFieldSeq};
  // NULL leaves a field out of the notice altogether, while an empty text is still sent as a
  // field. So the table name and the condition are present even when empty.
  const char* texts[kFields] = {puber,
                                tableName != nullptr ? tableName : "",
                                where,
                                wholeTable ? kScopeTable : nullptr,
                                stamp != nullptr ? stamp->origin : nullptr,
                                stamp != nullptr ? stamp->run : nullptr,
                                stamp != nullptr ? seq.c_str() : nullptr};
  int32 result = packer->StartPacking();
  // Columns are declared in a first pass and values put in a second. Both skip the same NULL
  // entries, which keeps each value under its own column.
  for (int i = 0; i < kFields && result == 0; ++i) {
    if (texts[i] == nullptr) continue;
    const std::size_t length = std::strlen(texts[i]);
    // The length is checked before the cast to int32, which could not hold a larger one. A 10-byte
    // name gets width 255, a 300-byte condition gets 300.
    result =
        length > static_cast<std::size_t>(INT32_MAX)
            ? -1
            : packer->AddColumn(names[i], kFieldType,
                                std::max(kFieldWidth, static_cast<int32>(length)), kFieldScale);
  }
  for (int i = 0; i < kFields && result == 0; ++i) {
    if (texts[i] != nullptr) result = packer->PutString(texts[i]);
  }
  if (result == 0) result = packer->FinishPacking();
  // Any refused step ends up here, as both loops stop on a non-zero result. The packer is
  // released, so the caller never receives a half-packed one.
  if (result != 0) {
    packer->Release();
    if (failure != nullptr) *failure = kPackRefusedText;
    return nullptr;
  }
  return packer;
}

NoticeFault readNotice(IPackService* service, IESBMessage* message, bool withPuber,
                       Notice* notice) {
  IESBItem* body = message != nullptr ? message->GetItem(kItemBody) : nullptr;
  int32 length = 0;
  const void* data = body != nullptr ? body->GetRawData(&length, 0) : nullptr;
  if (data == nullptr || length <= 0) return NoticeFault::kEmpty;
  IR4ResultSet* set = service != nullptr ? service->OpenUnpacker(data, length) : nullptr;
  // A NULL service also ends here, since nothing can then open the bytes.
  if (set == nullptr) return NoticeFault::kMalformed;
  // A set without rows reads its fields as empty texts: incomplete.
  const char* tableName = set->getStrByName(kFieldTableName);
  const char* where = set->getStrByName(kFieldWhere);
  const char* puber = withPuber ? set->getStrByName(kFieldPuber) : "";
  NoticeFault fault = NoticeFault::kNone;
  // An empty condition is accepted, but a missing one is not; the table name must be present and
  // non-empty.
  if (tableName == nullptr || where == nullptr || puber == nullptr || tableName[0] == '\0' ||
      (withPuber && puber[0] == '\0')) {
    fault = NoticeFault::kIncomplete;
  } else {
    // Filled before the numbering is checked, so a notice reported as kIncomplete may still carry
    // its table name and condition.
    notice->tableName = tableName;
    notice->where = where;
    if (withPuber) notice->puber = puber;
    // Absent from every notice but the one for every row.
    const char* scope = set->getStrByName(kFieldScope);
    notice->wholeTable = scope != nullptr && std::strcmp(scope, kScopeTable) == 0;
    // Absent from the notices of peers that do not number theirs.
    const char* origin = withPuber ? puber : set->getStrByName(kFieldOrigin);
    const char* run = set->getStrByName(kFieldRun);
    const char* seq = set->getStrByName(kFieldSeq);
    // Either field alone claims a numbering, which must then be complete: a "seq" of 5 without
    // "run" is incomplete. An "origin" alone claims nothing, and the notice is read as unnumbered.
    if (run != nullptr || seq != nullptr) {
      if (origin == nullptr || origin[0] == '\0' || run == nullptr || run[0] == '\0' ||
          !readSeq(seq, &notice->seq)) {
        fault = NoticeFault::kIncomplete;
      } else {
        notice->sequenced = true;
        notice->origin = origin;
        notice->run = run;
      }
    }
  }
  // The texts above were read from the set, so it is released only after they have been copied.
  // Every path past OpenUnpacker comes through here.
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
  if (text.size() > kMaxLogText) text.resize(kMaxLogText);
  return text;
}

}  // namespace qvsync
