// The host's text handling over arbitrary bytes: a value decoded as one of
// the plug-in's texts or as data (UTF-8 and GBK data), typed text converted
// for the back-end, and the table layout of the results. Every result must
// be valid UTF-8 without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/qvmdb-host/text/text_codec.h"
#include "apps/qvmdb-host/text/text_table.h"

namespace {

void checkShown(const std::string& text) {
  if (!TextCodec::isUtf8(text.data(), text.size())) std::abort();
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TextCodec utf8Data("UTF-8");
  static const TextCodec gbkData("GBK");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));
  for (const TextCodec* codec : {&utf8Data, &gbkData}) {
    DecodedText decoded = codec->decode(text.c_str());
    checkShown(decoded.text);
    checkShown(decoded.english);
    checkShown(codec->fromData(bytes));
    codec->toData(bytes);
  }
  std::string shown = utf8Data.fromData(bytes);
  std::string table = formatTable({"a", shown}, {{shown, "x"}, {"", shown}}, {true, false}, 8);
  if (!TextCodec::isUtf8(table.data(), table.size())) std::abort();
  displayWidth(bytes);
  return 0;
}
