// CSysTable: the table status registry.
#include "store/sys_table.h"

#include <cstring>
#include <new>

#include "common/bounded_text.h"
#include "common/fallible_new.h"

CSysTable::CSysTable() : m_lpHead(nullptr) {}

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
  item->iStatus = 1;
  item->lpNext = m_lpHead;
  m_lpHead = item;
  return 0;
}

int32 CSysTable::getTableStatus(const char* szTableName) const {
  if (szTableName == nullptr) return 1;
  for (const SysTableItem* item = m_lpHead; item != nullptr; item = item->lpNext) {
    if (std::strcmp(item->szTableName, szTableName) == 0) return item->iStatus.load();
  }
  return 1;
}

int32 CSysTable::setTableStatus(const char* szTableName, int32 iStatus) {
  if (szTableName == nullptr) return -1;
  for (SysTableItem* item = m_lpHead; item != nullptr; item = item->lpNext) {
    if (std::strcmp(item->szTableName, szTableName) == 0) {
      item->iStatus = iStatus;
      return 0;
    }
  }
  return -1;
}
