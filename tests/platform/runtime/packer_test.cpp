// Packed record sets: building, conversions, reading back, and bytes that
// were cut short or forged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/packer/byte_codec.h"
#include "platform/runtime/packer/packer_service.h"

namespace {

// Builds small record sets through the packer, opens their bytes again through the same service
// and checks values, declarations and result codes. Fixture tests share one service and one
// packer, which goes through StartPacking, AddColumn, the Put calls in column order and
// FinishPacking before its bytes can be taken. Most start from the two-row sample or pack a set of
// their own; the refusal tests then cut or overwrite copies of the bytes and expect OpenUnpacker
// to return nullptr. A last test outside the fixture writes its bytes by hand, for layouts the
// packer itself would not produce.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = qvrt::createPackService();
    packer_ = service_->GetPacker(1);
    ASSERT_NE(packer_, nullptr);
  }
  void TearDown() override {
    packer_->Release();
    service_->Release();
  }
  // id I, price D(2), code C, name S(8); two rows.
  std::vector<unsigned char> sample() {
    // EXPECT and not ASSERT in this helper: gtest's ASSERT macros return without a value, so they
    // do not compile in a function that returns a vector.
    EXPECT_EQ(packer_->StartPacking(), 0);
    EXPECT_EQ(packer_->AddColumn("id", 'I', 10, 0), 0);
    EXPECT_EQ(packer_->AddColumn("price", 'D', 12, 2), 0);
    EXPECT_EQ(packer_->AddColumn("code", 'C', 1, 0), 0);
    EXPECT_EQ(packer_->AddColumn("name", 'S', 8, 0), 0);
    EXPECT_EQ(packer_->PutInteger(1), 0);
    EXPECT_EQ(packer_->PutString("12.5"), 0);
    EXPECT_EQ(packer_->PutString("A"), 0);
    EXPECT_EQ(packer_->PutString("first"), 0);
    // The second row crosses types on purpose: text into I, an integer into D, a null pointer into
    // C and an integer into S.
    EXPECT_EQ(packer_->PutString("-2"), 0);
    EXPECT_EQ(packer_->PutInteger(3), 0);
    EXPECT_EQ(packer_->PutString(nullptr), 0);
    EXPECT_EQ(packer_->PutInteger(-45), 0);
    EXPECT_EQ(packer_->FinishPacking(), 0);
    const auto* bytes = static_cast<const unsigned char*>(packer_->PackedView()->data());
    // Copied out because the packer drops its own bytes at the next StartPacking; the vector
    // outlives that and can be altered freely.
    return std::vector<unsigned char>(bytes, bytes + packer_->PackedLength());
  }
  // Gives nullptr when the bytes are refused; otherwise the caller must Release the set.
  IR4ResultSet* open(const std::vector<unsigned char>& bytes) {
    return service_->OpenUnpacker(bytes.data(), static_cast<int32>(bytes.size()));
  }

  // Both are made in SetUp and released in TearDown, so a test must not release them itself.
  IPackService* service_ = nullptr;
  IPacker* packer_ = nullptr;
};

TEST_F(PackerTest, RoundTripKeepsDeclarationsAndValues) {
  std::vector<unsigned char> bytes = sample();
  IR4ResultSet* set = open(bytes);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->getColCount(), 4);
  struct {
    const char* name;
    char type;
    int width;
    int scale;
  } columns[] = {
      {"id", 'I', 10, 0}, {"price", 'D', 12, 2}, {"code", 'C', 1, 0}, {"name", 'S', 8, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(set->getColName(i), columns[i].name);
    EXPECT_EQ(set->getColType(i), columns[i].type);
    EXPECT_EQ(set->getColWidth(i), columns[i].width);
    EXPECT_EQ(set->getColScale(i), columns[i].scale);
    EXPECT_EQ(set->findColIndex(columns[i].name), i);
  }
  EXPECT_EQ(set->isEmptySet(), 0);
  EXPECT_EQ(set->getIntByName("id"), 1);
  EXPECT_DOUBLE_EQ(set->getDoubleByName("price"), 12.5);
  // Text from a D column is formatted with the declared scale: "12.5" at scale 2 reads "12.50",
  // and the integer 3 in the next row reads "3.00".
  EXPECT_STREQ(set->getStrByName("price"), "12.50");
  EXPECT_EQ(set->getCharByName("code"), 'A');
  EXPECT_STREQ(set->getStrByName("name"), "first");
  set->nextRow();
  EXPECT_STREQ(set->getStrByName("id"), "-2");
  EXPECT_STREQ(set->getStrByName("price"), "3.00");
  EXPECT_STREQ(set->getStrByName("code"), "");
  // The null pointer was stored as empty text, and the char getter answers empty text with the
  // character '0', not with NUL.
  EXPECT_EQ(set->getCharByName("code"), '0');
  EXPECT_STREQ(set->getStrByName("name"), "-45");
  EXPECT_EQ(set->getIntByName("name"), -45);
  EXPECT_EQ(set->isEndOfSet(), 0);
  // Steps past the second and last row; from here the getters give defaults, so id reads 0.
  set->nextRow();
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_EQ(set->getIntByName("id"), 0);
  set->Release();
}

// The bytes are the same on every node; a copy opened elsewhere (here: a
// buffer moved to another address, the packer gone) reads the same by name.
TEST_F(PackerTest, BytesOpenIndependentlyOfTheirPacker) {
  std::vector<unsigned char> bytes = sample();
  void* copy = packer_->PackedBuffer();
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(std::memcmp(copy, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(packer_->StartPacking(), 0);  // the packer's own bytes are gone
  EXPECT_EQ(packer_->PackedView(), nullptr);
  EXPECT_EQ(packer_->PackedLength(), 0);
  // The length comes from the vector, since PackedLength already answers 0 after the restart
  // above.
  IR4ResultSet* set = service_->OpenUnpacker(copy, static_cast<int32>(bytes.size()));
  packer_->FreePacked(copy);  // the set holds its own copy
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->getStrByName("name"), "first");
  set->Release();
  // Fixed byte order: the first declared count sits little-endian at 8.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVRS");
  // The count is 4, so the low byte at 8 holds 4 and the next one 0; big-endian bytes would put
  // the 4 at 11.
  EXPECT_EQ(bytes[8], 4);
  EXPECT_EQ(bytes[9], 0);
}

TEST_F(PackerTest, ConversionsIntoFields) {
  struct {
    char type;
    int width;
    const char* put;  // nullptr: PutInteger(number)
    int32 number;
    int32 result;
    const char* text;  // read back as text when accepted
  } cases[] = {
      {'I', 10, " 42 ", 0, 0, "42"},
      {'I', 10, "+7", 0, 0, "7"},
      {'I', 10, "", 0, 0, "0"},
      {'I', 10, "-2147483648", 0, 0, "-2147483648"},
      {'I', 10, "2147483648", 0, qvrt::kPackNoFit, nullptr},
      {'I', 10, "12.5", 0, qvrt::kPackNoFit, nullptr},
      {'I', 10, "12abc", 0, qvrt::kPackNoFit, nullptr},
      {'D', 15, "1e3", 0, 0, "1000.000"},
      {'D', 15, "-0.0625", 0, 0, "-0.062"},
      {'D', 15, nullptr, 17, 0, "17.000"},
      {'D', 15, "nan", 0, qvrt::kPackNoFit, nullptr},
      {'D', 15, "inf", 0, qvrt::kPackNoFit, nullptr},
      {'D', 15, "0x10", 0, qvrt::kPackNoFit, nullptr},
      {'D', 15, "1,5", 0, qvrt::kPackNoFit, nullptr},
      {'S', 3, nullptr, 123, 0, "123"},
      {'S', 3, nullptr, -123, qvrt::kPackNoFit, nullptr},
      {'S', 3, "abcd", 0, qvrt::kPackNoFit, nullptr},
      {'S', 0, "no limit at all", 0, 0, "no limit at all"},
      {'C', 1, "x", 0, 0, "x"},
      {'C', 1, "xy", 0, qvrt::kPackNoFit, nullptr},
      {'C', 1, nullptr, 7, 0, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " <- " + (c.put ? c.put : std::to_string(c.number)));
    ASSERT_EQ(packer_->StartPacking(), 0);
    ASSERT_EQ(packer_->AddColumn("v", c.type, c.width, c.type == 'D' ? 3 : 0), 0);
    int32 rc = c.put != nullptr ? packer_->PutString(c.put) : packer_->PutInteger(c.number);
    EXPECT_EQ(rc, c.result);
    // A refused value leaves the only row without its field, so there is nothing to finish; the
    // next StartPacking abandons it.
    if (rc != 0) continue;
    ASSERT_EQ(packer_->FinishPacking(), 0);
    IR4ResultSet* set =
        service_->OpenUnpacker(packer_->PackedView()->data(), packer_->PackedView()->length());
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->getStrByIndex(0), c.text);
    set->Release();
  }
}

// Walks one packer through its states. A refused call must leave the state as it was, which the
// accepted calls after each refusal prove.
TEST_F(PackerTest, OperationsOutOfOrderAreRefused) {
  EXPECT_EQ(packer_->AddColumn("a", 'I', 0, 0), qvrt::kPackOrder);  // before StartPacking
  EXPECT_EQ(packer_->PutInteger(1), qvrt::kPackOrder);
  EXPECT_EQ(packer_->FinishPacking(), qvrt::kPackOrder);
  EXPECT_EQ(packer_->PackedBuffer(), nullptr);
  EXPECT_EQ(packer_->PackedView(), nullptr);

  ASSERT_EQ(packer_->StartPacking(), 0);
  EXPECT_EQ(packer_->PutInteger(1), qvrt::kPackOrder);  // no column yet
  const std::string tooLong(256, 'n');
  struct {
    const char* name;
    char type;
    int width;
    int scale;
  } bad[] = {{nullptr, 'I', 0, 0},        {"", 'I', 0, 0},   {"x", 'X', 0, 0},
             {"x", 'I', -1, 0},           {"x", 'D', 0, -1}, {"x", 'D', 0, 31},
             {tooLong.c_str(), 'I', 0, 0}};
  // None of these may leave a column behind: the row below is complete with just the values for
  // "a" and "b".
  for (const auto& b : bad)
    EXPECT_EQ(packer_->AddColumn(b.name, b.type, b.width, b.scale), qvrt::kPackArgument);
  ASSERT_EQ(packer_->AddColumn("a", 'I', 0, 0), 0);
  EXPECT_EQ(packer_->AddColumn("a", 'S', 0, 0), qvrt::kPackArgument);  // repeated name
  ASSERT_EQ(packer_->AddColumn("b", 'S', 0, 0), 0);
  ASSERT_EQ(packer_->PutInteger(1), 0);
  EXPECT_EQ(packer_->AddColumn("c", 'S', 0, 0), qvrt::kPackOrder);  // after a value
  EXPECT_EQ(packer_->FinishPacking(), qvrt::kPackOrder);            // row incomplete
  ASSERT_EQ(packer_->PutString("b"), 0);                            // still packing
  ASSERT_EQ(packer_->FinishPacking(), 0);
  EXPECT_EQ(packer_->PutInteger(2), qvrt::kPackOrder);  // finished
  EXPECT_EQ(packer_->FinishPacking(), qvrt::kPackOrder);
  // The fixture gets its packer with 1; another number yields nullptr.
  EXPECT_EQ(service_->GetPacker(2), nullptr);
}

TEST_F(PackerTest, EmptySetsKeepTheirColumns) {
  ASSERT_EQ(packer_->StartPacking(), 0);
  ASSERT_EQ(packer_->AddColumn("a", 'I', 0, 0), 0);
  ASSERT_EQ(packer_->FinishPacking(), 0);
  IR4ResultSet* set =
      service_->OpenUnpacker(packer_->PackedView()->data(), packer_->PackedLength());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->isEmptySet(), 1);
  // With no rows the set is at its end from the start, yet column 0 still has its type and reads
  // as empty text, not nullptr.
  EXPECT_EQ(set->isEndOfSet(), 1);
  EXPECT_EQ(set->getColType(0), 'I');
  EXPECT_STREQ(set->getStrByIndex(0), "");
  set->Release();

  // No columns and no rows is a valid set; it is refused only when it claims rows, as the
  // PackerFormat test shows.
  ASSERT_EQ(packer_->StartPacking(), 0);
  ASSERT_EQ(packer_->FinishPacking(), 0);
  set = service_->OpenUnpacker(packer_->PackedView()->data(), packer_->PackedLength());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->getColCount(), 0);
  set->Release();
}

TEST_F(PackerTest, EveryTruncationIsRefused) {
  std::vector<unsigned char> bytes = sample();
  // Stops one short of the full size, because the whole sample is valid.
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + length);
    // A separate allocation of exactly `length` bytes: ASan sees any read past.
    EXPECT_EQ(service_->OpenUnpacker(length ? cut.data() : nullptr, static_cast<int32>(length)),
              nullptr)
        << length;
  }
  std::vector<unsigned char> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(open(longer), nullptr);  // trailing bytes are not ignored
  EXPECT_EQ(service_->OpenUnpacker(bytes.data(), -1), nullptr);
}

// Offsets in the sample: header 12 bytes; column "id" at 12 (name length,
// name, type, width, scale).
TEST_F(PackerTest, ForgedFieldsAreRefused) {
  const std::vector<unsigned char> good = sample();
  size_t rowCountAt = good.size();
  {
    // The row count sits before the rows; find it by walking the layout.
    size_t at = 12;
    // Per column: two bytes of name length, low byte first, the name, one type byte, then width
    // and scale of four bytes each. From 12 this gives 25, 41, 56 and finally 71.
    for (int i = 0; i < 4; ++i) at += 2 + (good[at] | good[at + 1] << 8) + 1 + 8;
    rowCountAt = at;
  }
  // Skips the row count (4), id (4), price (8) and code, a four-byte length plus its one letter:
  // 71 + 21 = 92.
  size_t firstName = rowCountAt + 4 + 4 + 8 + 4 + 1;  // first row's "name" length
  // Writes bytes over the sample at one offset without changing its size, so only that field is
  // wrong. With five columns, for example, the row count 2 is taken for a name length and the rows
  // for a declaration. One row less leaves the second row as trailing bytes.
  struct Forgery {
    const char* what;
    size_t at;
    std::vector<unsigned char> bytes;
  } forged[] = {
      {"magic", 0, {'X'}},
      {"version", 4, {2, 0}},
      {"column count huge", 8, {0xff, 0xff, 0xff, 0x7f}},
      {"column count one more", 8, {5, 0, 0, 0}},
      {"name length past the end", 12, {0xff, 0xff}},
      {"name length zero", 12, {0, 0}},
      {"type letter", 16, {'Q'}},
      {"negative width", 17, {0xff, 0xff, 0xff, 0xff}},
      {"scale too large", 21, {99, 0, 0, 0}},
      {"row count huge", rowCountAt, {0xff, 0xff, 0xff, 0xff}},
      {"row count one more", rowCountAt, {3, 0, 0, 0}},
      {"row count one less", rowCountAt, {1, 0, 0, 0}},
      {"text length past the end", firstName, {0xf0, 0xff, 0xff, 0xff}},
      {"text length one more", firstName, {6, 0, 0, 0}},
  };
  for (const Forgery& f : forged) {
    SCOPED_TRACE(f.what);
    std::vector<unsigned char> bytes = good;
    // Keeps the copy below inside the buffer should the layout or an offset change.
    ASSERT_LE(f.at + f.bytes.size(), bytes.size());
    std::copy(f.bytes.begin(), f.bytes.end(), bytes.begin() + static_cast<long>(f.at));
    EXPECT_EQ(open(bytes), nullptr);
  }
  // A shorter name length shifts everything after it; a NUL inside a name
  // could not be looked up.
  std::vector<unsigned char> shifted = good;
  // Offset 25 is the low byte of the second column's name length; with 2 there, the type letter is
  // read from the "i" of "price".
  shifted[12 + 2 + 2 + 9] = 2;  // "price" -> "pr"
  EXPECT_EQ(open(shifted), nullptr);
  std::vector<unsigned char> nul = good;
  nul[15] = 0;  // "id" -> "i\0"
  EXPECT_EQ(open(nul), nullptr);
}

TEST(PackerFormat, ZeroColumnsWithRowsIsForged) {
  std::string bytes = "QVRS";
  qvrt::putU16(bytes, 1);
  qvrt::putU16(bytes, 0);
  qvrt::putU32(bytes, 0);            // no columns
  // Rows without columns take up no bytes, so comparing sizes cannot expose this count; it has to
  // be refused by itself.
  qvrt::putU32(bytes, 0xffffffffu);  // yet rows
  IPackService* service = qvrt::createPackService();
  EXPECT_EQ(service->OpenUnpacker(bytes.data(), static_cast<int32>(bytes.size())), nullptr);
  std::string twins = "QVRS";
  qvrt::putU16(twins, 1);
  qvrt::putU16(twins, 0);
  // Two columns both named "a", which AddColumn would refuse. The rest is well formed and the row
  // count is 0, so the repeated name is the only ground for refusal.
  qvrt::putU32(twins, 2);
  for (int i = 0; i < 2; ++i) {
    qvrt::putU16(twins, 1);
    twins += "a";
    qvrt::putU8(twins, 'I');
    qvrt::putI32(twins, 0);
    qvrt::putI32(twins, 0);
  }
  qvrt::putU32(twins, 0);
  EXPECT_EQ(service->OpenUnpacker(twins.data(), static_cast<int32>(twins.size())), nullptr);
  void* self = nullptr;
  EXPECT_EQ(service->QueryInterface(qvrt::kPackServiceId, &self), 1);
  service->Release();
}

}  // namespace
