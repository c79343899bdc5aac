/*
 * Walks text and pattern together, remembering just the latest % so that a mismatch resumes from
 * there instead of recursing. A pattern ending in its escape character gives -1 before any
 * matching, whatever the text.
 */
#include "platform/mdb/exec/like.h"

#include <cstring>

#include "platform/mdb/util/gbk.h"

namespace mdb {

int likeMatch(TextView text, TextView pattern, int escape) {
  const char* s = text.data;
  const char* p = pattern.data;
  const std::size_t sn = text.len, pn = pattern.len;
  if (escape != kNoEscape) {
    for (std::size_t i = 0; i < pn; i += gbkCharLen(p + i, pn - i)) {
      if (static_cast<unsigned char>(p[i]) == escape) {
        i += 1;
        if (i >= pn) return -1;
      }
    }
  }
  std::size_t si = 0, pi = 0;
  // For "a%bc" on "abbc", starP is 2 and starS 1; c fails against the second b, so starS moves to
  // 2 and bc then matches.
  std::size_t starP = static_cast<std::size_t>(-1), starS = 0;
  while (si < sn) {
    if (pi < pn) {
      const unsigned char pc = static_cast<unsigned char>(p[pi]);
      if (pc == '%') {
        while (pi < pn && p[pi] == '%') ++pi;
        if (pi == pn) return 1;  // a trailing % takes the rest
        starP = pi;
        starS = si;
        continue;
      }
      const std::size_t sl = gbkCharLen(s + si, sn - si);
      if (pc == '_') {
        si += sl;
        pi += 1;
        continue;
      }
      std::size_t at = pi;
      if (escape != kNoEscape && pc == escape) at = pi + 1;  // validated above
      const std::size_t pl = gbkCharLen(p + at, pn - at);
      if (pl == sl && std::memcmp(p + at, s + si, sl) == 0) {
        si += sl;
        pi = at + pl;
        continue;
      }
    }
    // With no % passed yet there is nothing to stretch, so the mismatch is final.
    if (starP == static_cast<std::size_t>(-1)) return 0;
    // Let the last % take one more character and try again from there.
    starS += gbkCharLen(s + starS, sn - starS);
    si = starS;
    pi = starP;
  }
  while (pi < pn && p[pi] == '%') ++pi;
  return pi == pn ? 1 : 0;
}

}  // namespace mdb
