// ReportedShapes: conditions reported once per shape.
#include "cache/reported_shapes.h"

#include <cctype>

namespace {

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

std::string ReportedShapes::shapeOf(const char* condition) {
  std::string shape;
  if (condition == nullptr) return shape;
  for (const char* p = condition; *p != '\0';) {
    if (*p == '\'') {
      // A quoted text, '' standing for a quote inside it.
      for (++p; *p != '\0'; ++p) {
        if (*p == '\'' && p[1] != '\'') break;
        if (*p == '\'') ++p;
      }
      if (*p == '\'') ++p;
      shape += '?';
    } else if (std::isdigit(static_cast<unsigned char>(*p)) != 0 &&
               (shape.empty() || !isWordChar(shape.back()))) {
      // A number, not the digits of a name such as c2.
      while (isWordChar(*p) || *p == '.') ++p;
      shape += '?';
    } else {
      shape += *p++;
    }
  }
  return shape;
}

bool ReportedShapes::firstTime(char kind, const char* table, const char* condition) {
  std::string key(1, kind);
  key += table != nullptr ? table : "";
  key += '\n';
  key += shapeOf(condition);
  qv::MutexLock lock(m_mutex);
  if (m_seen.count(key) != 0 || m_seen.size() >= kMostShapes) return false;
  m_seen.insert(key);
  return true;
}
