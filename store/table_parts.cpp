#include "store/table_parts.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

int loadParts() {
  int cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
#endif
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  // More readers than this outrun the one thread that stores.
  constexpr int kMostParts = 4;
  const int readers = cpus - 1;
  return readers < 2 ? 1 : (readers > kMostParts ? kMostParts : readers);
}

TableParts readTableInParts(IQVDBService* service, const TableInfo& table) {
  TableParts parts;
  const int most = loadParts();
  if (service == nullptr || most < 2 || table.szSelect == nullptr || table.szFrom == nullptr) {
    return parts;
  }
  IQVDBConnection* connection = service->getConnection(table.szLogicName);
  IQVDBParts* splitter = partsOf(connection);
  if (splitter == nullptr) {
    if (connection != nullptr) connection->closeConnection();
    return parts;
  }
  std::vector<IR4ResultSet*> sets(static_cast<std::size_t>(most), nullptr);
  const int32 got =
      splitter->executeQueryInParts(table.szSelect, table.szFrom, table.szWhere, most, sets.data());
  if (got < 2) {
    connection->closeConnection();
    return parts;
  }
  parts.connection = connection;
  parts.sets.assign(sets.begin(), sets.begin() + got);
  return parts;
}

void releaseMoreParts(TableParts& parts) {
  for (std::size_t i = 1; i < parts.sets.size(); ++i) parts.sets[i]->Release();
  if (!parts.sets.empty()) parts.sets.resize(1);
}
