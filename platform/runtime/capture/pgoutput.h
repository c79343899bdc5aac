// PostgreSQL's logical replication stream as the built-in pgoutput plug-in
// writes it (protocol version 1): the frames of the replication connection's
// copy stream, the messages inside them, and the standby status update a
// reader sends back. Every read is bounded by the bytes it is given; a
// message cut short, a length that points past the end or a kind that is
// not known is a fault with its text, never a read out of bounds.
//
// All integers on the wire are big-endian. Texts are NUL-terminated.
#ifndef QVMDB_PLATFORM_RUNTIME_CAPTURE_PGOUTPUT_H_
#define QVMDB_PLATFORM_RUNTIME_CAPTURE_PGOUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvrt {
namespace capture {

// A position in the server's write-ahead log.
using Lsn = std::uint64_t;

// One payload of the copy stream: 'w' carries WAL data (a pgoutput message
// in `body`), 'k' is the server's keepalive, which may ask for a reply.
struct StreamFrame {
  char kind = 0;
  Lsn walStart = 0;                    // 'w' only: where the message's data starts
  Lsn walEnd = 0;                      // the server's end of WAL when it sent the frame
  std::int64_t sendTime = 0;           // microseconds since 2000-01-01 00:00 UTC
  bool replyRequested = false;         // 'k' only
  const std::uint8_t* body = nullptr;  // 'w' only; points into the input
  std::size_t bodySize = 0;
};

// False with `fault` set when `data` is no frame of either kind.
bool readStreamFrame(const std::uint8_t* data, std::size_t size, StreamFrame* frame,
                     std::string* fault);

struct RelationColumn {
  std::string name;
  std::uint32_t typeOid = 0;
  bool key = false;  // part of the replica identity (every column under FULL)
};

struct Relation {
  std::uint32_t id = 0;
  std::string schema;
  std::string name;
  char identity = 0;  // 'd' default (primary key), 'n' nothing, 'f' full, 'i' index
  std::vector<RelationColumn> columns;
};

// One column's value in a tuple: 'n' null, 'u' an unchanged TOASTed value
// the server did not send, 't' text.
struct TupleValue {
  char kind = 'n';
  std::string text;
};
using Tuple = std::vector<TupleValue>;

// One pgoutput message. Which fields are filled depends on `kind`:
//   'B' begin:    lsn (the commit's final position), timestamp, xid
//   'C' commit:   lsn (the commit's), endLsn (just past it), timestamp
//   'R' relation: relation
//   'I' insert:   relationId, newTuple
//   'U' update:   relationId, oldKind ('K' key, 'O' whole old row, 0 none),
//                 oldTuple when oldKind is set, newTuple
//   'D' delete:   relationId, oldKind ('K' or 'O'), oldTuple
//   'T' truncate: truncated (the relation ids)
//   'O' origin, 'Y' type: nothing the capture needs
struct Message {
  char kind = 0;
  Lsn lsn = 0;
  Lsn endLsn = 0;
  std::int64_t timestamp = 0;
  std::uint32_t xid = 0;
  Relation relation;
  std::uint32_t relationId = 0;
  char oldKind = 0;
  Tuple oldTuple;
  Tuple newTuple;
  std::vector<std::uint32_t> truncated;
};

// False with `fault` set when `data` is no complete message of a kind
// above, or has bytes left over after it.
bool decodeMessage(const std::uint8_t* data, std::size_t size, Message* message,
                   std::string* fault);

// The standby status update ('r'): the positions written, flushed and
// applied, the client's clock (microseconds since 2000-01-01) and whether
// the server should answer at once.
std::vector<std::uint8_t> standbyStatusUpdate(Lsn written, Lsn flushed, Lsn applied,
                                              std::int64_t clock, bool replyRequested);

// "X/Y", the server's own spelling of a position.
std::string lsnText(Lsn lsn);

}  // namespace capture
}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_CAPTURE_PGOUTPUT_H_
