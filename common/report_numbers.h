// The error numbers the plug-in reports to the host's log, one per area.
// Operators search the log by these numbers: they never change.
#ifndef QVMDB_COMMON_REPORT_NUMBERS_H_
#define QVMDB_COMMON_REPORT_NUMBERS_H_

#include "host/qv_base.h"

constexpr int32 kReportNoSession = 14500;        // start-up: no local session
constexpr int32 kReportLoadTable = 14501;        // loading one table at start-up
constexpr int32 kReportCopyRows = 14502;         // copying rows into a local table
constexpr int32 kReportDescribeTable = 14503;    // describing a local table from a result set
constexpr int32 kReportCreateTable = 14504;      // creating a local table and its indexes
constexpr int32 kReportQuery = 14505;            // Query
constexpr int32 kReportQueryByKey = 14506;       // QueryByKey and on-demand caching
constexpr int32 kReportConfigMissing = 14507;    // configuration: no table or no range
constexpr int32 kReportConfigRange = 14508;      // configuration: synchronisation ranges
constexpr int32 kReportConfigTable = 14509;      // configuration: tables
constexpr int32 kReportConfigIndex = 14510;      // configuration: indexes
constexpr int32 kReportUpdate = 14511;           // Update
constexpr int32 kReportDelete = 14512;           // DeleteFrom
constexpr int32 kReportInsert = 14513;           // Insert
constexpr int32 kReportReloadDone = 14514;       // management: reload done
constexpr int32 kReportManageFailure = 14515;    // management failures; message-centre worker
constexpr int32 kReportRefresh = 14517;          // local refresh
constexpr int32 kReportTransmitRefused = 14518;  // reliable transmit refused a notice
constexpr int32 kReportBackendRead = 14520;      // reading from the back-end
constexpr int32 kReportLocalRead = 14521;        // reading from the local table
constexpr int32 kReportFetchException = 14522;   // engine exception while fetching local rows
constexpr int32 kReportNotice = 14523;           // received notices; refresh progress entries

#endif  // QVMDB_COMMON_REPORT_NUMBERS_H_
