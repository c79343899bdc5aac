// Which conditions of which table have been reported already, by shape, so
// that a caller asking the same kind of key again and again fills the log
// with one entry, not one per call.
#ifndef QVMDB_CACHE_REPORTED_SHAPES_H_
#define QVMDB_CACHE_REPORTED_SHAPES_H_

#include <set>
#include <string>

#include "host/annotated_mutex.h"
#include "host/thread_annotations.h"

// Any thread.
class ReportedShapes {
 public:
  // A condition's shape: its text with every number and every quoted text
  // written as "?", so that keys asked the same way share one shape.
  static std::string shapeOf(const char* condition);
  // True the first time it is asked for this kind of report, table and
  // condition shape; false afterwards, and false for every new one once
  // kMostShapes are kept (the log is not flooded by endless new shapes).
  bool firstTime(char kind, const char* table, const char* condition);

  static constexpr std::size_t kMostShapes = 256;

 private:
  qv::Mutex m_mutex;
  std::set<std::string> m_seen GUARDED_BY(m_mutex);
};

#endif  // QVMDB_CACHE_REPORTED_SHAPES_H_
