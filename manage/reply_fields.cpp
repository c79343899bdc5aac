#include "manage/reply_fields.h"

#include <cstring>
#include <string>

namespace {

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a two-byte character of code page 936 (a lead byte is
// 0x81 to 0xFE and takes the next byte with it).
std::size_t characterBoundary(const char* text, std::size_t length, std::size_t limit) {
  std::size_t at = 0;
  while (at < length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t size = byte >= 0x81 && byte <= 0xFE && at + 1 < length ? 2 : 1;
    if (at + size > limit) break;
    at += size;
  }
  return at;
}

}  // namespace

void putFittingText(IPacker* response, const char* text, int32 width) {
  if (text == nullptr) text = "";
  if (response->PutString(text) == 0) return;
  const std::size_t length = std::strlen(text);
  if (width > 0 && length > static_cast<std::size_t>(width)) {
    std::string cut(text, characterBoundary(text, length, static_cast<std::size_t>(width)));
    if (response->PutString(cut.c_str()) == 0) return;
  }
  response->PutString("");
}

void putStatusReply(IPacker* response, int32 number, const char* text) {
  if (response == nullptr) return;
  response->AddColumn("error_no", 'S', kReplyFieldWidth, 4);
  response->AddColumn("error_info", 'S', kReplyFieldWidth, 4);
  response->PutInteger(number);
  putFittingText(response, text);
}
