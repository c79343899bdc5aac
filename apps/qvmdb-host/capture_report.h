// The change capture's state for a person: one line per captured source,
// for the console's `ranges` and the web page, from the same figures that
// /metrics gives.
#ifndef QVMDB_APPS_QVMDB_HOST_CAPTURE_REPORT_H_
#define QVMDB_APPS_QVMDB_HOST_CAPTURE_REPORT_H_

#include <cstdint>
#include <string>

#include "apps/qvmdb-host/change_capture.h"

// "1.5 GiB", "512 B": sizes in steps of 1024, one decimal past bytes.
std::string byteSize(std::uint64_t bytes);

// "capture pg: reading; lag 0 B, 0.004 s; the slot keeps 1.2 MiB of WAL
//; 12 commits, 30 notices, 1 slot made, 0 faults", one line per source;
// "" without change capture. A source whose slot keeps more than the
// warning's size says so.
std::string captureText(const ChangeCapture& capture);
std::string captureLine(const std::string& source, const qvrt::capture::CaptureFigures& figures);

#endif  // QVMDB_APPS_QVMDB_HOST_CAPTURE_REPORT_H_
