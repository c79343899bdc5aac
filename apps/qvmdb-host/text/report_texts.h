// The texts the cache plug-in reports (log entries, management replies),
// each with an English line for operators who read no Chinese. Texts are
// UTF-8 here; the plug-in sends them in code page 936. A "%s" in a text
// stands for a value that the plug-in fills in.
#ifndef QVMDB_APPS_QVMDB_HOST_REPORT_TEXTS_H_
#define QVMDB_APPS_QVMDB_HOST_REPORT_TEXTS_H_

#include <cstddef>

struct ReportText {
  const char* text;     // UTF-8, "%s" for a filled-in value
  const char* english;  // the same, in English, with the same "%s" holes
};

// Every known text; templates with more fixed text come before shorter ones
// that they begin with.
extern const ReportText kReportTexts[];
extern const std::size_t kReportTextCount;

#endif  // QVMDB_APPS_QVMDB_HOST_REPORT_TEXTS_H_
