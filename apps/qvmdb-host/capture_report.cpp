/*
 * Turns capture figures into text by plain string building, with no state kept between calls.
 * captureText() walks the figures source by source, captureLine() writes one line for each, and
 * byteSize() shortens the byte counts inside it.
 */
#include "apps/qvmdb-host/capture_report.h"

#include <cstdio>

std::string byteSize(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // The first division happens here, so unit 0 is already KiB: 1536 bytes gives 1.5 and "1.5 KiB",
  // while 3145728 goes 3072, then 3.0, and prints "3.0 MiB".
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string captureLine(const std::string& source, const qvrt::capture::CaptureFigures& f) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", f.lagSeconds);
  std::string line = "capture " + source + ": ";
  // Only the reading node sees the server's positions; the others' figures
  // would read as a reader with no lag.
  if (f.reading) {
    line += "reading; lag " + byteSize(f.lagBytes) + ", " + seconds + "; the slot keeps " +
            byteSize(f.retainedBytes) + " of WAL" +
            (f.retainedOverWarning ? " (PAST THE WARNING'S SIZE)" : "");
  } else {
    line += "another node reads (or none can now)";
  }
  // These counts are written for a node that does not read as well.
  line += "; " + std::to_string(f.transactions) + " commits, " + std::to_string(f.notices) +
          " notices, " + std::to_string(f.slotsMade) + (f.slotsMade == 1 ? " slot" : " slots") +
          " made, " + std::to_string(f.faults) + " faults\n";
  return line;
}

std::string captureText(const ChangeCapture& capture) {
  std::string text;
  for (const auto& source : capture.figures()) text += captureLine(source.first, source.second);
  return text;
}
