// The pieces of the Prometheus text format that every family of the host's
// figures is written with.
#ifndef QVMDB_APPS_QVMDB_HOST_PROMETHEUS_TEXT_H_
#define QVMDB_APPS_QVMDB_HOST_PROMETHEUS_TEXT_H_

#include <string>

namespace prometheus {

// A label value with its backslashes, quotes and line ends escaped.
inline std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The HELP and TYPE lines that open a family.
inline void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace prometheus

#endif  // QVMDB_APPS_QVMDB_HOST_PROMETHEUS_TEXT_H_
