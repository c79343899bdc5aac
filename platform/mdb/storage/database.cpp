#include "platform/mdb/storage/database.h"

#include <algorithm>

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
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (foldedEqual(name, len, lowerNames_[i])) return tables_[i].get();
  }
  return nullptr;
}

Table* Database::createTable(const std::string& name, std::vector<Column> columns) {
  auto table = std::make_unique<Table>(nextTableId_++, name, std::move(columns), budget_,
                                       options_.indexSize);
  lowerNames_.push_back(foldName(name.data(), name.size()));
  try {
    tables_.push_back(std::move(table));
  } catch (...) {
    lowerNames_.pop_back();
    throw;
  }
  schemaChanged();
  return tables_.back().get();
}

void Database::removeTable(Table* table) {
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].get() == table) {
      removed_.push_back(std::move(tables_[i]));
      tables_.erase(tables_.begin() + std::ptrdiff_t(i));
      lowerNames_.erase(lowerNames_.begin() + std::ptrdiff_t(i));
      schemaChanged();
      return;
    }
  }
}

}  // namespace mdb
