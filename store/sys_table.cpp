// CSysTable: the table status registry.
#include "store/sys_table.h"

#include <cstring>
#include <new>

#include "common/bounded_text.h"
#include "common/fallible_new.h"

CSysTable::CSysTable() : m_lpHead(nullptr) {}

// The list owns the records, so the walk reads each next pointer before its record is deleted. A
// pointer handed out by statusWord ends here as well.
CSysTable::~CSysTable() {
  while (m_lpHead != nullptr) {
    SysTableItem* next = m_lpHead->lpNext;
    delete m_lpHead;
    m_lpHead = next;
  }
}

int32 CSysTable::createSysTable(int32 /*session*/) { return 0; }

int32 CSysTable::addTable(const char* szTableName) {
  if (szTableName == nullptr) return -1;
  SysTableItem* item = qvalloc::make<SysTableItem>();
  if (item == nullptr) return -1;
  copyBounded(item->szTableName, sizeof(item->szTableName), szTableName);
  item->iStatus = statusNumber(TableStatus::kSetAside);
  try {
    // Indexed before it is linked: when put throws, the list does not hold the record yet and it
    // can simply be deleted.
    m_byName.put(item->szTableName, item);
  } catch (...) {
    delete item;
    return -1;
  }
  item->lpNext = m_lpHead;
  m_lpHead = item;
  return 0;
}

// A name cut when it was stored differs from the whole one in its length, so
// such a table is never found again.
int32 CSysTable::getTableStatus(const char* szTableName) const {
  const SysTableItem* item = m_byName.find(szTableName);
  return item != nullptr ? item->iStatus.load() : 1;
}

// Just the number 0 gives kUsable; 1, 2 or -1 give kSetAside, and so does an unregistered name,
// for which getTableStatus returns 1.
TableStatus CSysTable::statusOf(const char* szTableName) const {
  return getTableStatus(szTableName) == statusNumber(TableStatus::kUsable) ? TableStatus::kUsable
                                                                           : TableStatus::kSetAside;
}

int32 CSysTable::setStatus(const char* szTableName, TableStatus status) {
  return setTableStatus(szTableName, statusNumber(status));
}

int32 CSysTable::setTableStatus(const char* szTableName, int32 iStatus) {
  SysTableItem* item = m_byName.find(szTableName);
  if (item == nullptr) return -1;
  item->iStatus = iStatus;
  return 0;
}

// The pointer leads to the record's own atomic, so a value stored through it is what
// getTableStatus reads next, without another lookup by name.
std::atomic<int32>* CSysTable::statusWord(const char* szTableName) {
  SysTableItem* item = m_byName.find(szTableName);
  return item != nullptr ? &item->iStatus : nullptr;
}
