// The log's system half on POSIX: iconv converts GBK, localtime_r gives the
// local time and its offset.
#include <iconv.h>

#include <cstring>

#include "platform/runtime/log/file_log.h"
#include "platform/runtime/log/log_system.h"

namespace qvrt {

namespace {

// iconv_open reports failure as -1, not NULL; the constructor leaves NULL in m_cd instead, which
// append tests.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

}  // namespace

GbkToUtf8::GbkToUtf8() : m_cd(nullptr) {
  iconv_t cd = iconv_open("UTF-8", "CP936");
  // The names an iconv library knows can differ, so a second one is tried.
  if (cd == kNoConverter) cd = iconv_open("UTF-8", "GBK");
  if (cd != kNoConverter) m_cd = cd;
}

GbkToUtf8::~GbkToUtf8() {
  if (m_cd != nullptr) iconv_close(static_cast<iconv_t>(m_cd));
}

bool GbkToUtf8::appendPair(std::string& out, const char* pair) {
  iconv_t cd = static_cast<iconv_t>(m_cd);
  char in[2] = {pair[0], pair[1]};
  char converted[8];
  char* inPtr = in;
  std::size_t inLeft = sizeof in;
  char* outPtr = converted;
  std::size_t outLeft = sizeof converted;
  const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  if (rc != static_cast<std::size_t>(-1) && inLeft == 0) {
    // The length is what iconv used of the 8 bytes: with 5 left over, 3 are appended.
    out.append(converted, sizeof converted - outLeft);
    return true;
  }
  // Puts the converter back in its initial state, so that a refused pair cannot affect the next
  // one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return false;
}

bool localTime(std::time_t t, std::tm& local, long& offsetSeconds) {
  if (localtime_r(&t, &local) == nullptr) return false;
  // Seconds east of UTC, so +08:00 is 28800.
  offsetSeconds = local.tm_gmtoff;
  return true;
}

}  // namespace qvrt
