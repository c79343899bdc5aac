// A log service that keeps its entries in memory, for tests that check what
// was reported. Values are kept as the bytes received (GBK).
#ifndef QVMDB_TESTS_SUPPORT_RECORDING_LOG_H_
#define QVMDB_TESTS_SUPPORT_RECORDING_LOG_H_

#include <cstddef>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "host/component_ids.h"
#include "host/log_service.h"

namespace qvtest {

// Owned by whoever creates it (usually a test's local object): AddRef and
// Release count nothing and never destroy it.
class RecordingLog final : public ILogService {
 public:
  struct Entry {
    std::string where;
    int32 number = 0;
    // The non-NULL values among v1..v4, in order.
    std::vector<std::string> values;

    bool operator==(const Entry& other) const {
      return where == other.where && number == other.number && values == other.values;
    }
  };

  RecordingLog() = default;
  ~RecordingLog() = default;
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  int32 QueryInterface(const char* id, void** out) override {
    if (id != nullptr && std::strcmp(id, qvid::kLog) == 0) {
      if (out != nullptr) *out = static_cast<ILogService*>(this);
      return 1;
    }
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }

  void logError(const char* where, int32 number, const char* v1 = nullptr, const char* v2 = nullptr,
                const char* v3 = nullptr, const char* v4 = nullptr) override {
    try {
      Entry entry;
      entry.where = where != nullptr ? where : "(null)";
      entry.number = number;
      for (const char* value : {v1, v2, v3, v4}) {
        if (value != nullptr) entry.values.emplace_back(value);
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_entries.push_back(std::move(entry));
    } catch (...) {
    }
  }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
  }
  // The entries made at location `where`, in order.
  std::vector<Entry> at(const std::string& where) const {
    std::vector<Entry> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
      if (e.where == where) found.push_back(e);
    }
    return found;
  }
  // The entries with error number `number`, in order.
  std::vector<Entry> withNumber(int32 number) const {
    std::vector<Entry> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
      if (e.number == number) found.push_back(e);
    }
    return found;
  }
  bool contains(const Entry& wanted) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
      if (e == wanted) return true;
    }
    return false;
  }
  // Whether any entry, written as one line "where|number|v1|v2|...", holds
  // `part`.
  bool contains(const std::string& part) const { return all().find(part) != std::string::npos; }
  std::size_t count() const { return size(); }
  // Every entry as one line "where|number|v1|v2|...", for failure messages.
  std::string all() const {
    std::string text;
    for (const Entry& e : entries()) {
      text += e.where + "|" + std::to_string(e.number);
      for (const std::string& v : e.values) text += "|" + v;
      text += "\n";
    }
    return text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
  }

 private:
  mutable std::mutex m_mutex;  // guards m_entries
  std::vector<Entry> m_entries;
};

// Readable in test failures: non-ASCII bytes (GBK) as \xNN.
inline std::ostream& operator<<(std::ostream& os, const RecordingLog::Entry& e) {
  auto put = [&os](const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    os << '"';
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7F) {
        os << static_cast<char>(c);
      } else {
        os << "\\x" << kDigits[c >> 4] << kDigits[c & 0x0F];
      }
    }
    os << '"';
  };
  os << '{';
  put(e.where);
  os << ", " << e.number;
  for (const std::string& v : e.values) {
    os << ", ";
    put(v);
  }
  return os << '}';
}

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_RECORDING_LOG_H_
