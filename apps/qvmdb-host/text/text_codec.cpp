/*
 * Turns bytes of unknown or mixed encoding into UTF-8 that can be shown, and typed UTF-8 back into
 * the data encoding. The constructor converts the known report texts to GBK once: texts without a
 * hole go into a map for whole-value lookup, the others are split into patterns. decode() tries
 * the map, then the patterns, and treats what is left as data through fromData(). The conversions
 * through iconv run in convertEach(), whose callers differ in what they do with a refused byte.
 * After construction the members are only read, and each conversion opens its own converter or
 * uses its thread's.
 */
#include "apps/qvmdb-host/text/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "apps/qvmdb-host/text/report_texts.h"
#include "platform/runtime/log/file_log.h"

namespace {

// iconv_open reports failure with this value, not with NULL.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Two upper-case digits at all times: the byte 0x0A becomes the four characters \x0A.
void appendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8Sequence(const unsigned char* s, std::size_t length, std::size_t at) {
  // The lead byte sets the size, and for some leads a narrower range for the second byte. C0 and
  // C1 are left out because they could only begin overlong forms of ASCII.
  const unsigned char c = s[at];
  std::size_t size = 0;
  unsigned int low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3;
    // E0 followed by less than A0, like F0 followed by less than 90 below, would be an overlong
    // form of a shorter sequence.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4;
    if (c == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as none, and this check must precede the
  // reads of the following bytes.
  if (at + size > length) return 0;
  if (s[at + 1] < low || s[at + 1] > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (s[at + i] < 0x80 || s[at + i] > 0xBF) return 0;
  }
  return size;
}

// Copies valid UTF-8 and escapes control characters, tab and newline included, and stray bytes.
// After a bad byte it moves on by one byte only, so that a character right behind it is still
// found: E4 B8 41 gives \xE4\xB8 and then "A".
void appendUtf8Escaped(std::string& out, const char* bytes, std::size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      if (s[i] < 0x20 || s[i] == 0x7F) {
        appendHex(out, s[i]);
      } else {
        out += static_cast<char>(s[i]);
      }
      ++i;
      continue;
    }
    std::size_t size = utf8Sequence(s, length, i);
    if (size == 0) {
      appendHex(out, s[i]);
      ++i;
    } else {
      out.append(bytes + i, size);
      i += size;
    }
  }
}

// Runs `cd` over the bytes a buffer at a time, handing each converted piece
// to `emit` (iconv never splits a character across two pieces). A byte it
// refuses goes to `refused`, which returns false to stop the conversion
// there, or true to go on after that byte.
template <class Emit, class Refused>
void convertEach(iconv_t cd, const char* bytes, std::size_t length, Emit emit, Refused refused) {
  char buffer[1024];
  char* in = const_cast<char*>(bytes);
  std::size_t inLeft = length;
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Handed over before the error is looked at: iconv may have converted some characters ahead of
    // the byte it stopped at, and they must come first in the output.
    emit(buffer, sizeof buffer - outLeft);
    // E2BIG only says that the buffer is full; `in` has moved on, and the next pass continues from
    // there. After other errors `in` points at the byte that could not be converted, which
    // includes the start of a character cut off at the end.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      if (!refused(static_cast<unsigned char>(*in))) return;
      ++in;
      --inLeft;
      // Puts the converter back in its initial state, so that nothing from before the skipped byte
      // affects what follows.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

// Converts with iconv, escaping every byte the converter refuses. `cd` must
// convert to UTF-8.
void appendConverted(std::string& out, iconv_t cd, const char* bytes, std::size_t length) {
  // The converted pieces are escaped as well, since a control character in the source is still one
  // after conversion.
  convertEach(
      cd, bytes, length,
      [&out](const char* piece, std::size_t size) { appendUtf8Escaped(out, piece, size); },
      [&out](unsigned char byte) {
        appendHex(out, byte);
        return true;
      });
}

// Gives the bytes to compare incoming values with. CP936 and GBK are tried in turn because iconv
// implementations differ in the names they know; with neither, the text stays UTF-8 and is
// compared as such.
std::string utf8ToGbk(const std::string& text) {
  std::string out;
  iconv_t cd = iconv_open("CP936", "UTF-8");
  if (cd == kNoConverter) cd = iconv_open("GBK", "UTF-8");
  if (cd == kNoConverter) return text;
  // Our own texts: valid UTF-8, each of which GBK holds.
  convertEach(
      cd, text.data(), text.size(),
      [&out](const char* piece, std::size_t size) { out.append(piece, size); },
      [](unsigned char) { return false; });
  iconv_close(cd);
  return out;
}

}  // namespace

// One decoder for each thread, made at its first call and kept for later ones, so that concurrent
// calls need no lock.
void appendFromGbk(std::string& out, const char* bytes, std::size_t length) {
  thread_local qvrt::GbkToUtf8 decoder;
  decoder.append(out, bytes, length);
}

// Accepts the empty text and plain ASCII. One bad or cut-off sequence makes the whole text not
// UTF-8, which is what sends it to the GBK path in fromData().
bool TextCodec::isUtf8(const char* bytes, std::size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = utf8Sequence(s, length, i);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

TextCodec::TextCodec(const std::string& dataEncoding) : m_dataEncoding(dataEncoding) {
  std::string upper;
  // Only ASCII letters are raised, independent of the locale, so "utf-8" and "Utf8" are both
  // recognised.
  for (char c : dataEncoding) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  m_utf8Data = upper == "UTF-8" || upper == "UTF8";
  if (!m_utf8Data) {
    // Opened only to learn whether the system knows the name. It is not kept, because a converter
    // carries state that threads must not share.
    iconv_t cd = iconv_open("UTF-8", dataEncoding.c_str());
    m_valid = cd != kNoConverter;
    if (m_valid) iconv_close(cd);
  }
  for (std::size_t i = 0; i < kReportTextCount; ++i) {
    const std::string text = kReportTexts[i].text;
    if (text.find("%s") == std::string::npos) {
      // Should two entries have the same text, emplace keeps the first one's index.
      m_exact.emplace(utf8ToGbk(text), i);
      continue;
    }
    Pattern pattern;
    pattern.entry = i;
    std::size_t start = 0;
    for (;;) {
      std::size_t hole = text.find("%s", start);
      // Cuts the text at its holes: "A%sB%sC" gives the parts A, B and C, so there is one part
      // more than holes. A hole at either end gives an empty part there, which matchPattern()
      // relies on. For the last part `hole` is npos, and substr stops at the end of the text.
      pattern.parts.push_back(utf8ToGbk(text.substr(start, hole - start)));
      if (hole == std::string::npos) break;
      start = hole + 2;
    }
    m_patterns.push_back(pattern);
  }
}

// Fixes the first and last part at the ends of the value, then looks for the middle parts from
// left to right, each at its earliest place. With the parts "a=", ", b=" and ".", the value "a=1,
// b=2." gives the holes "1" and "2". `pattern` must have at least two parts. On false, `holes` may
// be partly filled and must not be used.
bool TextCodec::matchPattern(const Pattern& pattern, const std::string& value,
                             std::vector<std::string>& holes) const {
  const std::vector<std::string>& parts = pattern.parts;
  const std::string& first = parts.front();
  const std::string& last = parts.back();
  // Keeps the two ends from sharing bytes: "aba" must not match "ab%sba".
  if (value.size() < first.size() + last.size()) return false;
  if (value.compare(0, first.size(), first) != 0) return false;
  if (value.compare(value.size() - last.size(), last.size(), last) != 0) return false;
  const std::size_t end = value.size() - last.size();
  std::size_t at = first.size();
  holes.clear();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    std::size_t found = value.find(parts[i], at);
    // A middle part may not reach into the last part; this also keeps `at` from passing `end`, so
    // the length of the last hole cannot wrap.
    if (found == std::string::npos || found + parts[i].size() > end) return false;
    holes.push_back(value.substr(at, found - at));
    at = found + parts[i].size();
  }
  holes.push_back(value.substr(at, end - at));
  return true;
}

DecodedText TextCodec::decode(const char* bytes) const {
  DecodedText decoded;
  if (bytes == nullptr) return decoded;
  const std::string value = bytes;
  // Whole texts come first, so a value equal to a known text is not taken for a pattern with
  // filled-in values.
  auto exact = m_exact.find(value);
  if (exact != m_exact.end()) {
    appendFromGbk(decoded.text, value.data(), value.size());
    decoded.english = kReportTexts[exact->second].english;
    return decoded;
  }
  std::vector<std::string> holes;
  // The first match wins, so the order of kReportTexts decides between patterns that fit the same
  // value.
  for (const Pattern& pattern : m_patterns) {
    if (!matchPattern(pattern, value, holes)) continue;
    std::string english = kReportTexts[pattern.entry].english;
    std::size_t searchFrom = 0;
    for (std::size_t i = 0; i < pattern.parts.size(); ++i) {
      // The text is put together again piece by piece, because the fixed parts are GBK while the
      // holes are data, and no single converter fits both.
      appendFromGbk(decoded.text, pattern.parts[i].data(), pattern.parts[i].size());
      if (i < holes.size()) {
        std::string hole = fromData(holes[i]);
        decoded.text += hole;
        std::size_t mark = english.find("%s", searchFrom);
        if (mark != std::string::npos) {
          english.replace(mark, 2, hole);
          // Goes on behind the inserted value, so a "%s" inside the value itself is not taken for
          // the next hole.
          searchFrom = mark + hole.size();
        }
      }
    }
    decoded.english = english;
    return decoded;
  }
  // No known text: the value is data, and `english` stays empty.
  decoded.text = fromData(value);
  return decoded;
}

std::string TextCodec::fromData(const char* bytes, std::size_t length) const {
  std::string out;
  if (bytes == nullptr) return out;
  // An encoding the system cannot convert is handled like UTF-8 here, so an object whose valid()
  // is false still gives readable text where it can.
  if (m_utf8Data || !m_valid) {
    // A text that is not UTF-8 is most likely one of the plug-in's own,
    // or a name from a configuration written in GBK.
    if (isUtf8(bytes, length)) {
      appendUtf8Escaped(out, bytes, length);
    } else {
      appendFromGbk(out, bytes, length);
    }
    return out;
  }
  iconv_t cd = iconv_open("UTF-8", m_dataEncoding.c_str());
  // Opening can fail now even though it worked in the constructor, for instance for lack of
  // resources. The bytes are then shown as UTF-8, with those that do not fit escaped.
  if (cd == kNoConverter) {
    appendUtf8Escaped(out, bytes, length);
    return out;
  }
  appendConverted(out, cd, bytes, length);
  iconv_close(cd);
  return out;
}

std::string TextCodec::toData(const std::string& utf8) const {
  if (m_utf8Data || !m_valid) return utf8;
  // Asks iconv for a similar character where the target encoding lacks the exact one; only what is
  // still refused reaches the "?" below.
  std::string target = m_dataEncoding + "//TRANSLIT";
  iconv_t cd = iconv_open(target.c_str(), "UTF-8");
  if (cd == kNoConverter) return utf8;
  std::string out;
  // Unlike fromData(), nothing is escaped: the result goes to the cache, which needs the exact
  // bytes, and not to a screen.
  convertEach(
      cd, utf8.data(), utf8.size(),
      [&out](const char* piece, std::size_t size) { out.append(piece, size); },
      [&out](unsigned char) {
        out += '?';
        return true;
      });
  iconv_close(cd);
  return out;
}
