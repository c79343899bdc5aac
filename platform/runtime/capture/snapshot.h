// A PostgreSQL snapshot as txid_current_snapshot() writes it,
// "xmin:xmax:running,...", asked whether it sees a transaction as ended.
//
// The reader asks it of the commits it is about to publish: the server
// sends a commit once its WAL is flushed, a moment before the committing
// session leaves the running transactions, and a node that read the rows
// in that moment would find them as they were.
#ifndef QVMDB_PLATFORM_RUNTIME_CAPTURE_SNAPSHOT_H_
#define QVMDB_PLATFORM_RUNTIME_CAPTURE_SNAPSHOT_H_

#include <cstdint>
#include <set>
#include <string>

namespace qvrt {
namespace capture {

class Snapshot {
 public:
  // False for a text that is not a snapshot; `*this` is then unchanged.
  bool read(const std::string& text);

  // Whether a transaction of 32-bit id `xid` (as the replication stream
  // gives it) had ended when the snapshot was taken: before xmax and not
  // running. The snapshot's 64-bit ids are compared by their low 32 bits,
  // modulo 2^32, as the server compares transaction ids: right for any
  // transaction within 2^31 of the snapshot.
  bool sees(std::uint32_t xid) const;

 private:
  std::uint32_t xmax_ = 0;
  std::set<std::uint32_t> running_;
};

}  // namespace capture
}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_CAPTURE_SNAPSHOT_H_
