/*
 * Escapes text into subject tokens and checks literal subjects; both share an ASCII-only test that
 * omits '_', which the encoder keeps for escapes.
 */
#include "platform/runtime/transport/nats_subject.h"

namespace qvrt {

namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string subjectToken(const std::string& text) {
  if (text.empty()) return "_";
  static const char kHex[] = "0123456789ABCDEF";
  std::string token;
  token.reserve(text.size());
  // Unsigned, so a byte above 0x7F still indexes kHex within 0 to 15.
  for (unsigned char c : text) {
    if (plain(c)) {
      token.push_back(static_cast<char>(c));
    } else {
      token.push_back('_');
      token.push_back(kHex[c >> 4]);
      token.push_back(kHex[c & 0x0F]);
    }
  }
  return token;
}

bool isPlainSubject(const std::string& subject) {
  bool tokenStart = true;
  for (unsigned char c : subject) {
    if (c == '.') {
      if (tokenStart) return false;
      tokenStart = true;
    } else if (plain(c) || c == '_') {
      tokenStart = false;
    } else {
      return false;
    }
  }
  // Still set after a trailing dot or for empty input.
  return !tokenStart;
}

}  // namespace qvrt
