// Packed record sets: building them, and reading bytes of outside origin
// without trusting any count or length in them.
#include "platform/runtime/packer/packer_service.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/runtime/packer/byte_codec.h"

namespace qvrt {

namespace {

// Turns declared columns and their values into one string of bytes and reads such bytes back as a
// result set. A packer moves through declaring, rows and finished; its first value freezes the
// columns into a header, and the values then follow in column order with no separators, so the
// declarations alone say where each one ends. The row count is unknown while packing, so zero is
// written in its place and patched at the end. The reading side checks the header and walks the
// rows before it builds a set, which lets its later accessors load values without further bounds
// checks.
constexpr char kMagic[4] = {'Q', 'V', 'R', 'S'};
constexpr uint16_t kVersion = 1;

bool knownType(char type) {
  return type == qvtype::kChar || type == qvtype::kString || type == qvtype::kDouble ||
         type == qvtype::kInt;
}

// Smallest number of bytes a value of the type takes.
size_t minimumSize(char type) { return type == qvtype::kDouble ? 8 : 4; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without surrounding blanks, as [begin, end).
void trim(const char*& begin, const char*& end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
}

// A whole text as an int32: optional sign and digits only.
bool parseInt(const char* text, int32* value) {
  const char* begin = text;
  const char* end = text + std::strlen(text);
  trim(begin, end);
  // An empty or all-blank text counts as 0 and succeeds, so a blank string can be put into a
  // number field.
  if (begin == end) {
    *value = 0;
    return true;
  }
  // std::from_chars accepts a minus sign but no plus, so the plus is stepped over first.
  if (*begin == '+') ++begin;
  auto result = std::from_chars(begin, end, *value, 10);
  // Both tests are needed: "12x" converts without error but stops at the x, while "3000000000" is
  // consumed whole and reported as out of range.
  return result.ec == std::errc() && result.ptr == end;
}

// A whole text as a decimal number ("-12.5", "3e2"); no hexadecimal, no
// "inf" or "nan": those are not decimal numbers.
bool parseDouble(const char* text, double* value) {
  const char* begin = text;
  const char* end = text + std::strlen(text);
  trim(begin, end);
  if (begin == end) {
    *value = 0.0;
    return true;
  }
  if (*begin == '+') ++begin;
  const char* digits = begin;
  if (digits < end && *digits == '-') ++digits;
  // from_chars would accept "inf" and "nan", so the first character after the sign must be a digit
  // or a point. "0x10" passes here but fails below, because conversion stops at the x.
  if (digits == end || !(*digits == '.' || (*digits >= '0' && *digits <= '9'))) return false;
  auto result = std::from_chars(begin, end, *value, std::chars_format::general);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

int32 Packer::StartPacking() {
  state_ = State::kDeclaring;
  columns_.clear();
  bytes_.clear();
  rows_ = 0;
  field_ = 0;
  // The view points into bytes_, which is about to be refilled, so it is emptied together with it.
  view_.set(nullptr, 0);
  return 0;
}

int32 Packer::AddColumn(const char* name, char type, int32 width, int32 scale) {
  if (state_ != State::kDeclaring) return kPackOrder;
  if (name == nullptr || *name == '\0' || std::strlen(name) > kPackMaxNameLength) {
    return kPackArgument;
  }
  if (!knownType(type) || width < 0 || scale < 0 || scale > kMaxScale) return kPackArgument;
  if (columns_.size() >= kPackMaxColumns) return kPackArgument;
  for (const ColumnInfo& column : columns_) {
    // Readers find fields by name: a second field of the same name could
    // never be reached.
    if (column.name == name) return kPackArgument;
  }
  ColumnInfo column;
  column.name = name;
  column.type = type;
  column.width = width;
  column.scale = scale;
  columns_.push_back(std::move(column));
  return 0;
}

// Writes the header once the declarations are complete (at the first value
// or at FinishPacking) and gives the type of the next field.
int32 Packer::beginValue(char* type) {
  // The header goes out at most once per StartPacking, and the state changes even if the value
  // that triggered it is then refused. AddColumn therefore answers kPackOrder after a failed first
  // Put too.
  if (state_ == State::kDeclaring) {
    if (columns_.empty()) return kPackOrder;
    bytes_.append(kMagic, sizeof kMagic);
    putU16(bytes_, kVersion);
    putU16(bytes_, 0);
    putU32(bytes_, static_cast<uint32_t>(columns_.size()));
    for (const ColumnInfo& column : columns_) {
      putU16(bytes_, static_cast<uint16_t>(column.name.size()));
      bytes_.append(column.name);
      putU8(bytes_, static_cast<uint8_t>(column.type));
      putI32(bytes_, column.width);
      putI32(bytes_, column.scale);
    }
    // For a single column named "ID" the fixed part takes 12 bytes and the column 2 + 2 + 1 + 4 +
    // 4 = 13, so the row count sits at offset 25 and the first row starts at 29.
    rowCountOffset_ = bytes_.size();
    putU32(bytes_, 0);
    state_ = State::kRows;
  }
  if (state_ != State::kRows) return kPackOrder;
  // Keeps rows_ from wrapping and the total size within int32, the type in which lengths are
  // reported.
  if (rows_ == UINT32_MAX || bytes_.size() > 0x7fff0000u) return kPackNoFit;
  *type = columns_[field_].type;
  return 0;
}

void Packer::endValue() {
  // With two columns, field_ goes 0, 1 and back to 0, and rows_ grows on that return. A nonzero
  // field_ thus means an unfinished row, which FinishPacking relies on.
  if (++field_ == columns_.size()) {
    field_ = 0;
    ++rows_;
  }
}

int32 Packer::putText(const char* text, size_t length) {
  const ColumnInfo& column = columns_[field_];
  // The width limits bytes, not characters, so a multi-byte character uses up more than one.
  if (column.width > 0 && length > static_cast<size_t>(column.width)) return kPackNoFit;
  // beginValue has already refused a bytes_ larger than this bound, so the subtraction cannot
  // wrap.
  if (length > 0x7fff0000u - bytes_.size()) return kPackNoFit;
  putU32(bytes_, static_cast<uint32_t>(length));
  bytes_.append(text, length);
  return 0;
}

int32 Packer::PutString(const char* value) {
  char type = 0;
  int32 rc = beginValue(&type);
  if (rc != 0) return rc;
  if (value == nullptr) value = "";
  if (type == qvtype::kInt) {
    int32 number = 0;
    // Conversion comes before any write. A refused value leaves bytes_ and field_ as they were,
    // and the caller can put another value into the same field.
    if (!parseInt(value, &number)) return kPackNoFit;
    putI32(bytes_, number);
  } else if (type == qvtype::kDouble) {
    double number = 0.0;
    if (!parseDouble(value, &number)) return kPackNoFit;
    putF64(bytes_, number);
  } else {
    rc = putText(value, std::strlen(value));
    if (rc != 0) return rc;
  }
  endValue();
  return 0;
}

int32 Packer::PutInteger(int32 value) {
  char type = 0;
  int32 rc = beginValue(&type);
  if (rc != 0) return rc;
  if (type == qvtype::kInt) {
    putI32(bytes_, value);
  } else if (type == qvtype::kDouble) {
    putF64(bytes_, value);
  } else {
    // The longest int32, "-2147483648", has 11 characters, so the conversion cannot run out of
    // room and its error code needs no check.
    char text[16];
    auto result = std::to_chars(text, text + sizeof text, value);
    rc = putText(text, static_cast<size_t>(result.ptr - text));
    if (rc != 0) return rc;
  }
  endValue();
  return 0;
}

int32 Packer::FinishPacking() {
  if (state_ == State::kDeclaring) {
    // No row was put: the header alone, with its declarations.
    if (columns_.empty()) {
      // beginValue refuses to work without columns, so the 16-byte header of a set with no columns
      // and no rows is written here.
      bytes_.append(kMagic, sizeof kMagic);
      putU16(bytes_, kVersion);
      putU16(bytes_, 0);
      putU32(bytes_, 0);
      rowCountOffset_ = bytes_.size();
      putU32(bytes_, 0);
      state_ = State::kRows;
    } else {
      char type = 0;
      // Called only for its side effect of writing the header; the type is not used and no value
      // follows.
      beginValue(&type);
    }
  }
  if (state_ != State::kRows || field_ != 0) return kPackOrder;
  patchU32(bytes_, rowCountOffset_, rows_);
  state_ = State::kFinished;
  view_.set(bytes_.data(), static_cast<int32>(bytes_.size()));
  return 0;
}

void* Packer::PackedBuffer() {
  if (state_ != State::kFinished) return nullptr;
  // A finished set holds at least its 16-byte header, so the size is never zero and nullptr here
  // means that memory ran out. The copy does not depend on the packer's later state.
  void* copy = std::malloc(bytes_.size());
  if (copy != nullptr) std::memcpy(copy, bytes_.data(), bytes_.size());
  return copy;
}

int32 Packer::PackedLength() {
  return state_ == State::kFinished ? static_cast<int32>(bytes_.size()) : 0;
}

IPackedView* Packer::PackedView() { return state_ == State::kFinished ? &view_ : nullptr; }

void Packer::FreePacked(void* bytes) { std::free(bytes); }

UnpackedSet* UnpackedSet::open(const void* bytes, int32 length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  ByteReader in(static_cast<const unsigned char*>(bytes), static_cast<size_t>(length));
  const unsigned char* magic = in.bytes(sizeof kMagic);
  if (magic == nullptr || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return nullptr;
  // The reads run left to right, version first. Truncated input reads as 0, which fails the
  // version test at once; a missing second field would pass as 0 and is caught by the ok() test
  // below.
  if (in.u16() != kVersion || in.u16() != 0) return nullptr;
  uint32_t count = in.u32();
  if (!in.ok() || count > kPackMaxColumns) return nullptr;

  std::vector<ColumnInfo> columns;
  columns.reserve(count);
  std::set<std::string> names;
  size_t rowMinimum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t nameLength = in.u16();
    if (nameLength == 0 || nameLength > kPackMaxNameLength) return nullptr;
    const unsigned char* name = in.bytes(nameLength);
    ColumnInfo column;
    column.type = static_cast<char>(in.u8());
    column.width = in.i32();
    column.scale = in.i32();
    // ok() has to be tested first, since name is nullptr when the bytes ran out. A zero byte
    // inside a name is refused because the name would look shorter as a C string.
    if (!in.ok() || std::memchr(name, 0, nameLength) != nullptr) return nullptr;
    if (!knownType(column.type) || column.width < 0 || column.scale < 0 ||
        column.scale > kMaxScale) {
      return nullptr;
    }
    column.name.assign(reinterpret_cast<const char*>(name), nameLength);
    if (!names.insert(column.name).second) return nullptr;
    // Columns of types I, D and S need 4 + 8 + 4 = 16 bytes, the last being the length of an empty
    // text. Three such rows cannot fit in fewer than 48 remaining bytes.
    rowMinimum += minimumSize(column.type);
    columns.push_back(std::move(column));
  }
  uint32_t rows = in.u32();
  if (!in.ok()) return nullptr;
  // A forged count is caught before any row is walked: every row needs at
  // least rowMinimum bytes, and a set without columns has no rows.
  if (count == 0 ? rows != 0 : static_cast<uint64_t>(rows) * rowMinimum > in.remaining()) {
    return nullptr;
  }
  size_t firstRow = in.offset();
  // Only proves that each value lies inside the buffer; the results are dropped. One test per row
  // is enough because a failed reader stays failed.
  for (uint32_t r = 0; r < rows; ++r) {
    for (const ColumnInfo& column : columns) {
      if (column.type == qvtype::kInt) {
        in.u32();
      } else if (column.type == qvtype::kDouble) {
        in.f64();
      } else {
        uint32_t textLength = in.u32();
        in.bytes(textLength);
      }
    }
    if (!in.ok()) return nullptr;
  }
  // Bytes left over after the last row make the whole set invalid.
  if (!in.atEnd()) return nullptr;

  auto* set = new UnpackedSet();
  set->columns_ = std::move(columns);
  const auto* begin = static_cast<const unsigned char*>(bytes);
  set->data_.assign(begin, begin + length);
  set->rows_ = rows;
  set->rowStart_ = firstRow;
  set->fields_.resize(set->columns_.size());
  set->texts_.resize(set->columns_.size());
  // Needs rows_, rowStart_, data_ and the sized fields_ in place. It locates row 0 and leaves
  // rowStart_ at row 1.
  set->locateRow();
  return set;
}

// Offsets of the current row's values; the lengths were checked at open.
void UnpackedSet::locateRow() {
  // Past the last row fields_ keeps its old offsets, so the accessors test row_ before using them.
  if (row_ >= rows_) return;
  size_t at = rowStart_;
  for (size_t i = 0; i < columns_.size(); ++i) {
    fields_[i] = at;
    char type = columns_[i].type;
    if (type == qvtype::kInt) {
      at += 4;
    } else if (type == qvtype::kDouble) {
      at += 8;
    } else {
      // A text takes its 4-byte length plus its bytes. In a row at 40 with an I, a 3-byte S and a
      // D, the values start at 40, 44 and 51, and the next row at 59.
      at += 4 + loadU32(&data_[at]);
    }
  }
  rowStart_ = at;  // where the next row begins
}

int32 UnpackedSet::nextRow() {
  // row_ stops at rows_, so further calls at the end change nothing. Movement is forward only,
  // since earlier row offsets are not kept.
  if (row_ >= rows_) return 0;
  ++row_;
  locateRow();
  return 0;
}

const char* UnpackedSet::getStrByIndex(int32 index) {
  if (!valid(index)) return nullptr;
  if (row_ >= rows_) return "";
  size_t i = static_cast<size_t>(index);
  const unsigned char* at = &data_[fields_[i]];
  switch (columns_[i].type) {
    case qvtype::kInt: return formatInt(loadI32(at), texts_[i]);
    case qvtype::kDouble: return formatFixed(loadF64(at), columns_[i].scale, texts_[i]);
    default:
      // Packed text has no terminator, so it is copied into the column's own string. Reading
      // another column leaves the returned pointer alone; reading this one again reuses the
      // string.
      texts_[i].assign(reinterpret_cast<const char*>(at + 4), loadU32(at));
      return texts_[i].c_str();
  }
}

double UnpackedSet::getDoubleByIndex(int32 index) {
  if (!valid(index) || row_ >= rows_) return 0.0;
  size_t i = static_cast<size_t>(index);
  const unsigned char* at = &data_[fields_[i]];
  switch (columns_[i].type) {
    case qvtype::kInt: return loadI32(at);
    case qvtype::kDouble: return loadF64(at);
    // Goes through getStrByIndex for a terminated text, which also refills this column's entry in
    // texts_.
    default: return textToDouble(getStrByIndex(index));
  }
}

int32 UnpackedSet::getIntByIndex(int32 index) {
  if (!valid(index) || row_ >= rows_) return 0;
  size_t i = static_cast<size_t>(index);
  const unsigned char* at = &data_[fields_[i]];
  switch (columns_[i].type) {
    case qvtype::kInt: return loadI32(at);
    case qvtype::kDouble: return doubleToInt(loadF64(at));
    default: return textToInt(getStrByIndex(index));
  }
}

int32 PackService::QueryInterface(const char* id, void** out) {
  if (id != nullptr && out != nullptr &&
      (std::strcmp(id, kPackServiceId) == 0 || std::strcmp(id, "IPackService") == 0)) {
    *out = static_cast<IPackService*>(this);
    return 1;
  }
  return 0;
}

int32 PackService::Release() {
  // The decremented value is kept in a local: only one thread can see it reach 0, and refs_ is not
  // touched after the delete.
  int32 left = --refs_;
  if (left == 0) delete this;
  return left;
}

IPacker* PackService::GetPacker(int32 version) {
  // The same constant is written into the header, so the version asked for is the version of the
  // bytes produced.
  if (version != kVersion) return nullptr;
  return new Packer();
}

IR4ResultSet* PackService::OpenUnpacker(const void* bytes, int32 length) {
  return UnpackedSet::open(bytes, length);
}

IPackService* createPackService() { return new PackService(); }

}  // namespace qvrt
