/*
 * Keeps the tables in two lists, the live ones that lookups search and the removed ones held until
 * the database closes. A table moves between them by its owning pointer, so its address stays the
 * same and pointers to it stay valid. Each move, like each creation, raises the schema version.
 */
#include "platform/mdb/storage/database.h"

#include <algorithm>
#include <cstring>

namespace mdb {

Database::Database(std::string name, std::string filePath, const DatabaseOptions& options)
    : name_(std::move(name)),
      filePath_(std::move(filePath)),
      options_(options),
      budget_(options.initSize, options.extendStep, options.sizeLimit) {}

Database::~Database() {
  // Tables give their pages back to the budget, so they go first.
  tables_.clear();
  removed_.clear();
}

Table* Database::findTable(const char* name, std::size_t len) const {
  for (const std::unique_ptr<Table>& table : tables_) {
    const std::string& own = table->name();
    if (own.size() == len && std::memcmp(own.data(), name, len) == 0) return table.get();
  }
  return nullptr;
}

Table* Database::createTable(const std::string& name, std::vector<Column> columns) {
  auto table = std::make_unique<Table>(nextTableId_++, name, std::move(columns), budget_,
                                       options_.indexSize);
  tables_.push_back(std::move(table));
  schemaChanged();
  return tables_.back().get();
}

void Database::removeTable(Table* table) {
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].get() == table) {
      // Ownership moves out before the erase, which therefore destroys an empty pointer and not
      // the table.
      removed_.push_back(std::move(tables_[i]));
      tables_.erase(tables_.begin() + std::ptrdiff_t(i));
      schemaChanged();
      return;
    }
  }
}

void Database::restoreTable(Table* table) {
  for (std::size_t i = 0; i < removed_.size(); ++i) {
    if (removed_[i].get() == table) {
      // The table comes back at the end of the list, so catalogue order may differ from before the
      // drop.
      tables_.push_back(std::move(removed_[i]));
      removed_.erase(removed_.begin() + std::ptrdiff_t(i));
      schemaChanged();
      return;
    }
  }
}

}  // namespace mdb
