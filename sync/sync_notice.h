// The sync notice: the one-row record set that tells a peer which rows of
// which table changed, and the ESB message items that carry it. The sender
// and both receivers pack and read it here only, so the item tags, the field
// names and the checks of a received notice have one home.
//
//   item 9  text 0  destination key       (reliable transmit)
//           text 1  neighbour name        (direct entries only)
//           text 3  component identifier
//   item 8  raw     the packed notice
//
//   notice  "puber" (message centre only), "table_name", "where":
//           text fields, scale 4, exactly one row, each as wide as its
//           text and never narrower than 255; "scope" only in a notice
//           for every row of the table (below); "origin" (reliable
//           transmit only: the sender's name), "run" and "seq" in a
//           numbered notice (sync/notice_sequence.h), which older peers
//           do not read and still apply
//
// Stateless; callable from any thread.
#ifndef QVMDB_SYNC_SYNC_NOTICE_H_
#define QVMDB_SYNC_SYNC_NOTICE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/esb.h"
#include "host/packer.h"

namespace qvsync {

constexpr int32 kItemBody = 8;
constexpr int32 kItemDestination = 9;
constexpr int32 kIndexKey = 0;
constexpr int32 kIndexNeighbour = 1;
constexpr int32 kIndexComponent = 3;

constexpr const char* kFieldPuber = "puber";
constexpr const char* kFieldTableName = "table_name";
constexpr const char* kFieldWhere = "where";
constexpr const char* kFieldScope = "scope";
constexpr const char* kScopeTable = "table";
constexpr const char* kFieldOrigin = "origin";
constexpr const char* kFieldRun = "run";
constexpr const char* kFieldSeq = "seq";

// The numbering a sender puts on a notice.
struct NoticeStamp {
  const char* origin = nullptr;  // the sender's name; NULL on the centre (the puber says it)
  const char* run = "";          // the identity of the sender's run
  std::uint64_t seq = 0;         // 1, 2, ... within the run (and destination)
};

// The longest condition a notice carries: a quarter of the smallest payload
// the transports take (1 MB on NATS), so that the envelope always fits. A
// refresh of a longer condition is announced for every row of the table:
// "where" empty and "scope" "table", on which peers read a whole table
// again and drop the local rows of a partial one (they come back on
// demand), never load a partial table whole.
constexpr std::size_t kMaxNoticeCondition = std::size_t{256} * 1024;

// Packs a finished notice: with `puber` the message-centre form ("puber",
// "table_name", "where"), with NULL the reliable-transmit form ("table_name",
// "where"). A NULL condition is sent as the empty text, one longer than
// kMaxNoticeCondition as the notice for every row. The packer is the
// caller's (Release); NULL when the service is NULL or gives no packer, or
// when the packer refused a step; *failure (may be NULL) then says which.
// `stamp` (may be NULL) numbers the notice; `wholeTable` announces every row.
IPacker* packNotice(IPackService* service, const char* puber, const char* tableName,
                    const char* where, std::string* failure = nullptr,
                    const NoticeStamp* stamp = nullptr, bool wholeTable = false);

// The failure texts of packNotice.
constexpr const char* kNoPackerText = "GetPacker为NULL";
constexpr const char* kPackRefusedText = "同步通知打包失败";

// What a received notice was found to be.
enum class NoticeFault {
  kNone,        // read: the fields are in the Notice
  kEmpty,       // item 8 holds no bytes
  kMalformed,   // the bytes are no packed record set
  kIncomplete,  // a field is missing, or the table name (or the puber) empty
};

struct Notice {
  std::string puber;  // only read when asked for
  std::string tableName;
  std::string where;
  // Every row of the table, whatever "where" says.
  bool wholeTable = false;
  // A numbered notice: the sender's name (the puber on the centre), run
  // and number. False for a notice of a peer that does not number them.
  bool sequenced = false;
  std::string origin;
  std::string run;
  std::uint64_t seq = 0;
};

// Reads the notice carried by item 8 of `message` (which is not released).
// `withPuber` asks for the message-centre form, whose "puber" must be present
// and non-empty. The texts are copied out, so nothing of the unpacker is held;
// an optional "scope" of "table" marks the notice for every row. A numbering
// given in part, or a number that is not one above 0, makes it incomplete.
NoticeFault readNotice(IPackService* service, IESBMessage* message, bool withPuber, Notice* notice);

// The log text of a fault ("同步通知为空", "同步通知格式错误", "同步通知信息不完整");
// "" for kNone.
const char* faultText(NoticeFault fault);

// "同步通知指定的缓存表[%s]不存在" filled with the table name, at most 1023 bytes.
std::string unknownTableText(const std::string& tableName);

}  // namespace qvsync

#endif  // QVMDB_SYNC_SYNC_NOTICE_H_
