// The log's system half on Windows: code page 936 (GBK) is converted by the
// system's own tables, the offset from UTC comes from reading the local time
// back as UTC.
#include <windows.h>

#include <cstring>

#include "platform/runtime/log/file_log.h"
#include "platform/runtime/log/log_system.h"

namespace qvrt {

namespace {

constexpr UINT kGbkCodePage = 936;
// The converter needs no state; m_cd only tells that the code page is there.
char g_codePageInstalled;

}  // namespace

GbkToUtf8::GbkToUtf8() : m_cd(IsValidCodePage(kGbkCodePage) ? &g_codePageInstalled : nullptr) {}

GbkToUtf8::~GbkToUtf8() = default;

bool GbkToUtf8::appendPair(std::string& out, const char* pair) {
  // GBK's trail bytes are 0x40..0xFE without 0x7F. A pair with any other is
  // refused here, so that the result does not rest on how strictly the
  // system's table flags it (iconv refuses it too).
  const unsigned char trail = static_cast<unsigned char>(pair[1]);
  if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
  wchar_t wide[2];
  const int units = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, pair, 2, wide, 2);
  if (units != 1) return false;
  char converted[8];
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide, units, converted, sizeof converted, nullptr, nullptr);
  if (bytes <= 0) return false;
  out.append(converted, static_cast<std::size_t>(bytes));
  return true;
}

bool localTime(std::time_t t, std::tm& local, long& offsetSeconds) {
  if (localtime_s(&local, &t) != 0) return false;
  std::tm copy = local;
  const std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc == static_cast<std::time_t>(-1)) return false;
  offsetSeconds = static_cast<long>(asUtc - t);
  return true;
}

}  // namespace qvrt
