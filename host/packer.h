// The packer service: packed record sets, the byte form in which records
// travel between nodes and between the management console and a plug-in.
#ifndef QVMDB_HOST_PACKER_H_
#define QVMDB_HOST_PACKER_H_

#include "host/qv_base.h"
#include "host/result_set.h"

// A finished record set as the message-centre publisher takes it. Owned by the
// packer it came from.
class IPackedView : public IKnown {
 public:
  virtual const void* data() = 0;  // 3: the packed bytes
  virtual int32 length() = 0;      // 4: their number

 protected:
  ~IPackedView() = default;
};

// Builds one record set: StartPacking, the columns with AddColumn, then the
// values row by row in declared order (a row is complete when its last field
// is put), then FinishPacking. Used by one thread at a time; released once.
// Every operation returns 0 on success and a negative code when called out of
// order or when a value does not fit its field.
class IPacker : public IKnown {
 public:
  virtual int32 reservedPacker3() = 0;  // 3
  // Slot 4. Discards what was packed and starts a new record set.
  virtual int32 StartPacking() = 0;
  virtual int32 reservedPacker5() = 0;  // 5
  // Slot 6. Declares the next field; only before the first value.
  virtual int32 AddColumn(const char* name, char type, int32 width, int32 scale) = 0;
  // Slot 7. Next value of the current row; a NULL text counts as "". Into an
  // "I" or "D" field the text is converted as a decimal number.
  virtual int32 PutString(const char* value) = 0;
  // Slot 8. Next value of the current row; into a text field it goes as its
  // decimal text.
  virtual int32 PutInteger(int32 value) = 0;
  virtual int32 reservedPacker9() = 0;   // 9
  virtual int32 reservedPacker10() = 0;  // 10
  virtual int32 reservedPacker11() = 0;  // 11
  // Slot 12. Ends the record set; an incomplete last row is an error.
  virtual int32 FinishPacking() = 0;
  // Slot 13. A new copy of the finished bytes, given back with FreePacked;
  // NULL before FinishPacking.
  virtual void* PackedBuffer() = 0;
  // Slot 14. Length of the finished bytes; 0 before FinishPacking.
  virtual int32 PackedLength() = 0;
  virtual int32 reservedPacker15() = 0;  // 15
  virtual int32 reservedPacker16() = 0;  // 16
  virtual int32 reservedPacker17() = 0;  // 17
  // Slot 18. The finished record set as a view owned by this packer; NULL
  // before FinishPacking.
  virtual IPackedView* PackedView() = 0;
  // Slot 19. Gives back bytes returned by PackedBuffer.
  virtual void FreePacked(void* bytes) = 0;

 protected:
  ~IPacker() = default;
};

// "com.marovek.tulda.r4packsvr". Callable from any thread.
class IPackService : public IKnown {
 public:
  virtual int32 reservedPack3() = 0;  // 3
  // Slot 4. A new packer owned by the caller; `version` 1 is the only one.
  virtual IPacker* GetPacker(int32 version) = 0;
  // Slot 5. A result set over a copy of the bytes, owned by the caller; NULL
  // when the bytes are not a well-formed packed record set.
  virtual IR4ResultSet* OpenUnpacker(const void* bytes, int32 length) = 0;

 protected:
  ~IPackService() = default;
};

#endif  // QVMDB_HOST_PACKER_H_
