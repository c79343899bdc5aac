#include "plugin/refresh_retry.h"

#include <algorithm>
#include <utility>

#include "cache/table_state.h"
#include "common/bounded_text.h"
#include "common/report_locations.h"
#include "common/report_numbers.h"
#include "config/mdb_config.h"
#include "host/annotated_mutex.h"
#include "plugin/bqs_mdb_impl.h"
#include "store/sys_table.h"

RefreshRetry::RefreshRetry(CMDBImpl& impl, RetrySchedule schedule)
    : m_impl(impl), m_schedule(std::move(schedule)) {}

// Run reads the members: the thread ends before they go.
RefreshRetry::~RefreshRetry() { Stop(-1); }

bool RefreshRetry::needsRetry(const TableInfo& table) { return TableState::needsRetry(table); }

int RefreshRetry::Run() {
  long wait = m_schedule.firstMs;
  while (!IsTerminated()) {
    if (m_schedule.pause) {
      m_schedule.pause(wait);
    } else {
      WaitSignal(wait);
    }
    if (IsTerminated()) break;
    wait = retryFailedTables() ? std::min(wait * 2, m_schedule.longestMs) : m_schedule.firstMs;
  }
  return 0;
}

bool RefreshRetry::retryFailedTables() {
  static const char* const kLocation = qvloc::kRetryRun;
  if (m_impl.m_lpConfig == nullptr || m_impl.m_lpSysTable == nullptr) return false;
  bool stillFailing = false;
  for (TableInfo* table = m_impl.m_lpConfig->m_lpTables; table != nullptr && !IsTerminated();
       table = table->lpNext) {
    if (!needsRetry(*table)) {
      // Brought back by someone else's refresh meanwhile.
      m_failing.erase(table);
      continue;
    }
    auto series = m_failing.find(table);
    if (series == m_failing.end()) {
      series = m_failing.emplace(table, 0).first;
      m_impl.report(kLocation, kReportRefresh, "表的本地副本不可用, 后台重试刷新",
                    table->szTableName);
    }
    ++series->second;
    ++m_iAttempts;
    // A partial table needs none of its old rows (they come again on
    // demand): dropping them costs the back-end nothing, where a refresh
    // without a condition would copy its whole back-end table. A table
    // whose load failed is loaded again by the refresh, whatever its kind.
    bool described = false;
    {
      // The loading fields change under this mutex only.
      qv::MutexLock serial(table->refreshMutex);
      described = table->pFields != nullptr;
    }
    if (table->iCachePolicy != 1 && !TableState::needsLoad(*table) && described) {
      m_impl.dropLocalRows(table);
    } else {
      m_impl.updateLocalTable(table, "");
    }
    if (needsRetry(*table) || !TableState::usable(*table)) {
      stillFailing = true;
      continue;
    }
    ++m_iRecovered;
    m_impl.report(kLocation, kReportNotice, "后台重试刷新成功, 表恢复本地应答", table->szTableName,
                  NumberText(series->second).text);
    m_failing.erase(series);
  }
  return stillFailing;
}
