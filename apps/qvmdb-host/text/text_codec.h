// The host shows people UTF-8. What reaches it comes in two encodings: the
// cache plug-in's own texts are code page 936 (GBK), while the values that
// travel with them (table rows, conditions, names) are the back-end's data,
// in the data sources' encoding (UTF-8 unless configured otherwise). The
// codec tells the two apart by the plug-in's known texts (report_texts.h)
// and converts each from its own encoding.
//
// Control characters and bytes that fit no encoding are shown as \xNN, so
// that one value never spans lines. Thread-safe: conversions share no state.
#ifndef QVMDB_APPS_QVMDB_HOST_TEXT_CODEC_H_
#define QVMDB_APPS_QVMDB_HOST_TEXT_CODEC_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct DecodedText {
  std::string text;     // UTF-8
  std::string english;  // the known text's English line, values filled in; "" when none
};

class TextCodec {
 public:
  // `dataEncoding`: an iconv name ("UTF-8", "GBK", ...). False from valid()
  // when the system cannot convert it.
  explicit TextCodec(const std::string& dataEncoding = "UTF-8");

  bool valid() const { return m_valid; }
  const std::string& dataEncoding() const { return m_dataEncoding; }

  // A value of a log entry or a management reply: one of the plug-in's
  // texts (GBK, the filled-in values as data), or else data. NULL gives "".
  DecodedText decode(const char* bytes) const;
  // A value of the back-end's data.
  std::string fromData(const char* bytes, std::size_t length) const;
  std::string fromData(const std::string& bytes) const {
    return fromData(bytes.data(), bytes.size());
  }
  // Text typed by a person (UTF-8), in the data encoding, for conditions and
  // values sent to the cache. Characters the encoding lacks become "?".
  std::string toData(const std::string& utf8) const;

  static bool isUtf8(const char* bytes, std::size_t length);

 private:
  struct Pattern {
    std::vector<std::string> parts;  // GBK bytes between the holes
    std::size_t entry;
  };
  bool matchPattern(const Pattern& pattern, const std::string& value,
                    std::vector<std::string>& holes) const;

  std::string m_dataEncoding;
  bool m_utf8Data = true;
  bool m_valid = true;
  std::map<std::string, std::size_t> m_exact;  // GBK bytes -> kReportTexts index
  std::vector<Pattern> m_patterns;
};

// Appends `bytes` as UTF-8 from code page 936, escaping what is no character.
void appendFromGbk(std::string& out, const char* bytes, std::size_t length);

#endif  // QVMDB_APPS_QVMDB_HOST_TEXT_CODEC_H_
