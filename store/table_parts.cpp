/*
 * Chooses how many parts a table load is read in and asks the connection's splitter for them, with
 * an empty list telling the caller to read the table whole.
 */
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
  // Eight processors leave 7 readers, cut to 4; two leave a single reader, which gives 1 and makes
  // readTableInParts refuse to split.
  return readers < 2 ? 1 : (readers > kMostParts ? kMostParts : readers);
}

std::vector<IR4ResultSet*> readTableInParts(IQVDBConnection* connection, const TableInfo& table) {
  const int most = loadParts();
  IQVDBParts* splitter = partsOf(connection);
  if (splitter == nullptr || most < 2 || table.szSelect == nullptr || table.szFrom == nullptr) {
    return {};
  }
  std::vector<IR4ResultSet*> sets(static_cast<std::size_t>(most), nullptr);
  const int32 got =
      splitter->executeQueryInParts(table.szSelect, table.szFrom, table.szWhere, most, sets.data());
  // Drops the unused slots; fewer than two sets count as no split.
  sets.resize(got >= 2 ? static_cast<std::size_t>(got) : 0);
  return sets;
}

void releaseParts(std::vector<IR4ResultSet*>& parts) {
  for (IR4ResultSet* part : parts) part->Release();
  parts.clear();
}
