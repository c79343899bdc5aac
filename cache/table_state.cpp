// TableState: the transitions of a table's state.
#include "cache/table_state.h"

TableStatus TableState::status(const TableInfo& table) {
  const std::atomic<int32>* word = table.state.m_status;
  return word != nullptr && word->load() == statusNumber(TableStatus::kUsable)
             ? TableStatus::kUsable
             : TableStatus::kSetAside;
}

unsigned TableState::generation(const TableInfo& table) { return table.state.m_generation.load(); }

bool TableState::needsLoad(const TableInfo& table) { return table.state.m_needsLoad.load() != 0; }

bool TableState::needsFullRefresh(const TableInfo& table) {
  return table.state.m_needsFullRefresh.load() != 0;
}

bool TableState::lastGoodKept(const TableInfo& table) {
  return table.state.m_lastGoodKept.load() != 0;
}

void TableState::setStatus(TableInfo& table, TableStatus status) {
  if (table.state.m_status != nullptr) table.state.m_status->store(statusNumber(status));
}

int32 TableState::registerIn(TableInfo& table, CSysTable& registry) {
  const int32 added = registry.addTable(table.szTableName);
  if (added == 0) table.state.m_status = registry.statusWord(table.szTableName);
  return added;
}

void TableState::loadedAtStart(TableInfo& table, bool ok) {
  table.state.m_needsFullRefresh = ok ? 0 : 1;
  table.state.m_needsLoad = ok ? 0 : 1;
  setStatus(table, ok ? TableStatus::kUsable : TableStatus::kSetAside);
}

void TableState::fenceInsertions(TableInfo& table) { ++table.state.m_generation; }

TableState::RefreshPlan TableState::planRefresh(const TableInfo& table) {
  RefreshPlan plan{};
  // A table never described has no local table to replace rows in.
  plan.load = needsLoad(table) || table.pFields == nullptr;
  // After a failure the status no longer says which rows are right, and
  // this refresh's success gives the whole table back to local answers.
  plan.widen = plan.load || needsFullRefresh(table);
  plan.goodCopy = !needsFullRefresh(table) || lastGoodKept(table);
  return plan;
}

void TableState::swapBegins(TableInfo& table) {
  setStatus(table, TableStatus::kSetAside);
  fenceInsertions(table);
}

void TableState::loadedAgain(TableInfo& table, bool ok) { table.state.m_needsLoad = ok ? 0 : 1; }

void TableState::columnsDiffer(TableInfo& table) { table.state.m_needsLoad = 1; }

bool TableState::refreshed(TableInfo& table, const RefreshPlan& plan, bool replacedAll) {
  // No text could be made: nothing was replaced, the table stays with the
  // back-end.
  if (plan.widen && !replacedAll) return false;
  // Rows were replaced: whatever follows, they are no longer an old copy.
  table.state.m_lastGoodKept = 0;
  // An on-demand insertion failed while this refresh read: rows outside its
  // condition, or the local table's columns, are not known to be right.
  if ((!plan.widen && needsFullRefresh(table)) || (!plan.load && needsLoad(table))) {
    setStatus(table, TableStatus::kSetAside);
    return false;
  }
  table.state.m_needsFullRefresh = 0;
  table.state.m_staleLogged = 0;
  setStatus(table, TableStatus::kUsable);
  return true;
}

void TableState::refreshFailed(TableInfo& table, const RefreshPlan& plan, bool rowsTouched) {
  setStatus(table, TableStatus::kSetAside);
  table.state.m_needsFullRefresh = 1;
  if (plan.load) table.state.m_needsLoad = 1;
  table.state.m_lastGoodKept = plan.goodCopy && !rowsTouched && !plan.load ? 1 : 0;
}

void TableState::rowsDropped(TableInfo& table, bool ok) {
  table.state.m_lastGoodKept = 0;
  if (!ok) {
    setStatus(table, TableStatus::kSetAside);
    table.state.m_needsFullRefresh = 1;
    return;
  }
  table.state.m_needsFullRefresh = 0;
  if (!needsLoad(table)) setStatus(table, TableStatus::kUsable);
}

void TableState::inserted(TableInfo& table) { ++table.state.m_generation; }

void TableState::insertionFailed(TableInfo& table, bool columnsDiffer) {
  setStatus(table, TableStatus::kSetAside);
  if (columnsDiffer) table.state.m_needsLoad = 1;
}

bool TableState::firstStaleAnswer(TableInfo& table) {
  return table.state.m_staleLogged.exchange(1) == 0;
}
