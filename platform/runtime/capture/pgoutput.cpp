/*
 * Decodes the replication copy stream in two layers and builds the status reply sent back.
 * readStreamFrame opens the outer frame and leaves body pointing into the caller's buffer; body
 * and bodySize are then the input of decodeMessage, which fills a Message. Both reset their
 * output, then read through a WireReader and look at its fault at the end, so the output may be
 * partly filled when they return false. The read helpers return early on a fault and leave the
 * reporting to these two.
 */
#include "platform/runtime/capture/pgoutput.h"

#include <cstdio>
#include <cstring>

namespace qvrt {
namespace capture {
namespace {

// Reads big-endian fields from a bounded buffer. The first read past the
// end sets `fault` and every read after it returns zeros, so a decoder can
// read a whole message and check once.
class WireReader {
 public:
  WireReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Big-endian, for widths up to 8. take has already moved at_ past the field, so its bytes lie
  // just behind at_: the bytes 01 02 give (1 << 8) | 2 = 258.
  std::uint64_t unsignedOf(std::size_t width) {
    if (!take(width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[at_ - width + i];
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsignedOf(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsignedOf(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsignedOf(4)); }
  std::uint64_t u64() { return unsignedOf(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

  // Looks for the NUL only within the bytes left. For "ab" and its NUL, length is 2 and at_ moves
  // 3, so the next field starts after the terminator.
  std::string text() {
    if (failed()) return std::string();
    const void* nul = std::memchr(data_ + at_, 0, size_ - at_);
    if (nul == nullptr) return fail("a text without its terminating NUL"), std::string();
    const std::size_t length = static_cast<const std::uint8_t*>(nul) - (data_ + at_);
    std::string value(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length + 1;
    return value;
  }
  // take checks the length before the string is built, so a length from the wire larger than the
  // message faults without allocating for it.
  std::string bytes(std::size_t length) {
    if (!take(length)) return std::string();
    return std::string(reinterpret_cast<const char*>(data_ + at_ - length), length);
  }

  std::size_t left() const { return size_ - at_; }
  const std::uint8_t* here() const { return data_ + at_; }
  bool failed() const { return !fault_.empty(); }
  const std::string& fault() const { return fault_; }
  // Keeps the first reason only. Later faults are mostly consequences of it, and callers rely on
  // this when they call fail without checking failed() first.
  void fail(const std::string& why) {
    if (fault_.empty()) fault_ = why;
  }

 private:
  bool take(std::size_t width) {
    if (failed()) return false;
    // at_ is never above size_, so the subtraction cannot wrap, while at_ + width could for a huge
    // width. A field that does not fit consumes nothing.
    if (width > size_ - at_) {
      fail("the message ends early");
      return false;
    }
    at_ += width;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::string fault_;
};

void readTuple(WireReader& in, Tuple* tuple) {
  const std::uint16_t count = in.u16();
  // Each column takes one byte at least: a count beyond the bytes left is
  // forged, and must not reserve memory for it.
  if (count > in.left()) return in.fail("a tuple counts more columns than it has bytes");
  // On a failed reader count is 0, which leaves an empty tuple and skips the loop.
  tuple->assign(count, TupleValue());
  for (TupleValue& value : *tuple) {
    value.kind = static_cast<char>(in.u8());
    if (value.kind == 't') {
      const std::uint32_t length = in.u32();
      value.text = in.bytes(length);
    } else if (value.kind != 'n' && value.kind != 'u') {
      // Also reached with kind 0 when the message ended before this column; the earlier fault then
      // stands and this text is dropped.
      return in.fail(std::string("a column value of unknown kind '") + value.kind + "'");
    }
    if (in.failed()) return;
  }
}

void readRelation(WireReader& in, Relation* relation) {
  relation->id = in.u32();
  relation->schema = in.text();
  relation->name = in.text();
  relation->identity = static_cast<char>(in.u8());
  const std::uint16_t count = in.u16();
  // A column takes ten bytes at least (flags, an empty name, two oids).
  if (count > in.left() / 10) return in.fail("a relation counts more columns than it has bytes");
  relation->columns.assign(count, RelationColumn());
  for (RelationColumn& column : relation->columns) {
    // Only the lowest bit of the flags marks a key column; the other bits are ignored.
    column.key = (in.u8() & 1) != 0;
    column.name = in.text();
    column.typeOid = in.u32();
    in.u32();  // the type modifier
    if (in.failed()) return;
  }
}

// An update's or delete's optional old tuple, then (for an update) the new.
void readChange(WireReader& in, Message* message, bool withNew) {
  // The byte after the relation id decides the path. 'K' or 'O' brings an old tuple, after which a
  // delete is done and an update reads one more marker. An update may also start with 'N' at once,
  // and oldKind then stays 0.
  message->relationId = in.u32();
  char marker = static_cast<char>(in.u8());
  if (marker == 'K' || marker == 'O') {
    message->oldKind = marker;
    readTuple(in, &message->oldTuple);
    if (!withNew) return;
    marker = static_cast<char>(in.u8());
  } else if (!withNew) {
    return in.fail("a delete without its old key");
  }
  if (in.failed()) return;
  if (marker != 'N') return in.fail("a change without its new tuple");
  readTuple(in, &message->newTuple);
}

}  // namespace

bool readStreamFrame(const std::uint8_t* data, std::size_t size, StreamFrame* frame,
                     std::string* fault) {
  *frame = StreamFrame();
  WireReader in(data, size);
  frame->kind = static_cast<char>(in.u8());
  if (frame->kind == 'w') {
    frame->walStart = in.u64();
    frame->walEnd = in.u64();
    frame->sendTime = in.i64();
    // Nothing is copied: body is valid only as long as the caller's data. After a header cut short
    // it still points inside the input, but the function returns false.
    frame->body = in.here();
    frame->bodySize = in.left();
  } else if (frame->kind == 'k') {
    frame->walEnd = in.u64();
    frame->sendTime = in.i64();
    frame->replyRequested = in.u8() != 0;
    // The check of failed() is for clarity of order: a short keepalive reports its early end, a
    // long one its extra bytes.
    if (!in.failed() && in.left() != 0) in.fail("bytes after the keepalive");
  } else if (!in.failed()) {
    in.fail(std::string("a stream frame of unknown kind '") + frame->kind + "'");
  }
  if (in.failed()) {
    *fault = in.fault();
    return false;
  }
  return true;
}

bool decodeMessage(const std::uint8_t* data, std::size_t size, Message* message,
                   std::string* fault) {
  *message = Message();
  WireReader in(data, size);
  message->kind = static_cast<char>(in.u8());
  switch (message->kind) {
    case 'B':
      message->lsn = in.u64();
      message->timestamp = in.i64();
      message->xid = in.u32();
      break;
    case 'C':
      // Skipped fields must still be read, or the fields after them would be taken from the wrong
      // offset.
      in.u8();  // flags, unused so far
      message->lsn = in.u64();
      message->endLsn = in.u64();
      message->timestamp = in.i64();
      break;
    case 'R': readRelation(in, &message->relation); break;
    case 'I':
      message->relationId = in.u32();
      if (static_cast<char>(in.u8()) != 'N' && !in.failed()) in.fail("an insert without its tuple");
      readTuple(in, &message->newTuple);
      break;
    case 'U': readChange(in, message, true); break;
    case 'D': readChange(in, message, false); break;
    case 'T': {
      const std::uint32_t count = in.u32();
      in.u8();  // options: CASCADE, RESTART IDENTITY
      // Each id takes four bytes, so the count is checked before resize allocates for it. With 11
      // bytes left at most 2 ids pass, and the 3 bytes over are then caught by the check at the
      // end.
      if (count > in.left() / 4) {
        in.fail("a truncate counts more relations than it has bytes");
        break;
      }
      message->truncated.resize(count);
      for (std::uint32_t& id : message->truncated) id = in.u32();
      break;
    }
    case 'O':
      // Origin and type messages store nothing but are still read through, so that a malformed one
      // is a fault and a good one leaves no bytes for the check below.
      in.u64();  // the origin's commit position
      in.text();
      break;
    case 'Y':
      in.u32();  // the type's oid
      in.text();
      in.text();
      break;
    default:
      if (!in.failed()) {
        in.fail(std::string("a message of unknown kind '") + message->kind + "'");
      }
      break;
  }
  // A message must use up its input exactly. Bytes left over mean that the layout was not the one
  // read here, so the fields cannot be relied on either.
  if (!in.failed() && in.left() != 0) in.fail("bytes after the message");
  if (in.failed()) {
    *fault = in.fault();
    return false;
  }
  return true;
}

std::vector<std::uint8_t> standbyStatusUpdate(Lsn written, Lsn flushed, Lsn applied,
                                              std::int64_t clock, bool replyRequested) {
  std::vector<std::uint8_t> out;
  // One kind byte, four 64-bit fields and one flag byte: 1 + 4 * 8 + 1 = 34.
  out.reserve(34);
  out.push_back('r');
  // Highest byte first, as the wire wants it: shift runs 56, 48, ... 0, and the cast keeps the low
  // byte of each step.
  const auto put64 = [&out](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put64(written);
  put64(flushed);
  put64(applied);
  put64(static_cast<std::uint64_t>(clock));
  out.push_back(replyRequested ? 1 : 0);
  return out;
}

// High and low halves in hex without leading zeros: 0x100000010 becomes "1/10". The longest result
// is 17 characters and a NUL.
std::string lsnText(Lsn lsn) {
  char text[32];
  std::snprintf(text, sizeof text, "%X/%X", static_cast<unsigned>(lsn >> 32),
                static_cast<unsigned>(lsn & 0xffffffffu));
  return text;
}

}  // namespace capture
}  // namespace qvrt
