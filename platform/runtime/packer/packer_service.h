// The packer service ("com.marovek.tulda.r4packsvr"): builds packed record
// sets and opens them as result sets. The byte format is described in
// docs/runtime.md ("Packed record sets").
#ifndef QVMDB_PLATFORM_RUNTIME_PACKER_PACKER_SERVICE_H_
#define QVMDB_PLATFORM_RUNTIME_PACKER_PACKER_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/component_ids.h"
#include "host/packer.h"
#include "platform/runtime/qvdb/row_set.h"

namespace qvrt {

constexpr const char* kPackServiceId = qvid::kPackSvr;

// Results of the packer operations.
constexpr int32 kPackOrder = -1;     // called out of order
constexpr int32 kPackArgument = -2;  // bad column declaration
constexpr int32 kPackNoFit = -3;     // value does not fit its field

// Limits a packed record set must keep; larger declarations are refused when
// packing and treated as forged when unpacking.
constexpr uint32_t kPackMaxColumns = 4096;
constexpr uint32_t kPackMaxNameLength = 255;

// A finished record set, owned by its packer: valid until the packer starts
// again or is released. AddRef/Release do nothing.
class PackedViewImpl final : public IPackedView {
 public:
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  const void* data() override { return data_; }
  int32 length() override { return length_; }

  void set(const void* bytes, int32 length) {
    data_ = bytes;
    length_ = length;
  }

 private:
  const void* data_ = nullptr;
  int32 length_ = 0;
};

// One record set under construction. Used by one thread at a time; Release
// deletes it (it counts no references).
//
//   created --StartPacking--> declaring --first Put--> rows --FinishPacking--> finished
//      any state --StartPacking--> declaring (what was packed is dropped)
class Packer final : public IPacker {
 public:
  Packer() = default;
  int32 QueryInterface(const char*, void**) override { return 0; }
  int32 AddRef() override { return 1; }
  int32 Release() override {
    delete this;
    return 0;
  }
  int32 reservedPacker3() override { return 0; }
  int32 StartPacking() override;
  int32 reservedPacker5() override { return 0; }
  // name: 1..255 bytes, unique; type C, S, D or I; width >= 0 (0: no limit
  // on texts); scale 0..30. kPackArgument otherwise, kPackOrder after a value.
  int32 AddColumn(const char* name, char type, int32 width, int32 scale) override;
  // kPackNoFit for a text longer than a C/S field's width, or one that is
  // not a decimal number (or out of int32 range) for an I/D field. An empty
  // text goes into a number field as 0.
  int32 PutString(const char* value) override;
  int32 PutInteger(int32 value) override;
  int32 reservedPacker9() override { return 0; }
  int32 reservedPacker10() override { return 0; }
  int32 reservedPacker11() override { return 0; }
  // kPackOrder before StartPacking, after a previous FinishPacking, or with
  // an incomplete row (the packer then stays where it was).
  int32 FinishPacking() override;
  void* PackedBuffer() override;  // malloc'ed copy; FreePacked gives it back
  int32 PackedLength() override;
  int32 reservedPacker15() override { return 0; }
  int32 reservedPacker16() override { return 0; }
  int32 reservedPacker17() override { return 0; }
  IPackedView* PackedView() override;
  void FreePacked(void* bytes) override;

  int32 rowCount() const { return static_cast<int32>(rows_); }

 private:
  ~Packer() = default;
  enum class State { kCreated, kDeclaring, kRows, kFinished };
  int32 beginValue(char* type);
  int32 putText(const char* text, size_t length);
  void endValue();

  State state_ = State::kCreated;
  std::vector<ColumnInfo> columns_;
  std::string bytes_;
  size_t rowCountOffset_ = 0;
  uint32_t rows_ = 0;
  size_t field_ = 0;  // next field of the current row
  PackedViewImpl view_;
};

// A packed record set opened for reading, over its own copy of the bytes.
// Every declaration and value was checked when it was opened. Release or
// destroy delete it.
class UnpackedSet final : public RowSetBase {
 public:
  // nullptr when the bytes are not a well-formed packed record set.
  static UnpackedSet* open(const void* bytes, int32 length);

  const char* getStrByIndex(int32 index) override;
  double getDoubleByIndex(int32 index) override;
  int32 getIntByIndex(int32 index) override;
  int32 nextRow() override;
  int32 isEndOfSet() override { return row_ >= rows_ ? 1 : 0; }
  int32 isEmptySet() override { return rows_ == 0 ? 1 : 0; }
  int32 rowCount() const { return static_cast<int32>(rows_); }

 private:
  UnpackedSet() = default;
  ~UnpackedSet() override = default;
  void locateRow();

  std::vector<unsigned char> data_;
  uint32_t rows_ = 0;
  uint32_t row_ = 0;
  size_t rowStart_ = 0;
  std::vector<size_t> fields_;  // offsets of the current row's values
  std::vector<std::string> texts_;
};

// The service. Counts references: created with one. Callable from any thread.
class PackService final : public IPackService {
 public:
  int32 QueryInterface(const char* id, void** out) override;  // kPackServiceId
  int32 AddRef() override { return ++refs_; }
  int32 Release() override;
  int32 reservedPack3() override { return 0; }
  // A new packer (owned by the caller) for version 1; nullptr for others.
  IPacker* GetPacker(int32 version) override;
  IR4ResultSet* OpenUnpacker(const void* bytes, int32 length) override;

 private:
  ~PackService() = default;
  std::atomic<int32> refs_{1};
};

// The packer service, holding one reference for the caller.
IPackService* createPackService();

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_PACKER_PACKER_SERVICE_H_
