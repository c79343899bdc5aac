// A management function run on a test node as the host runs it: a request
// record set packed from named fields, the reply packed, then read back.
#ifndef QVMDB_TESTS_SUPPORT_MANAGEMENT_CALL_H_
#define QVMDB_TESTS_SUPPORT_MANAGEMENT_CALL_H_

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "manage/mdb_mgr.h"
#include "tests/support/node_fixture.h"

namespace qvtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A reply as the host sees it after the packer has finished it.
struct Reply {
  int32 result = 0;
  std::vector<std::string> columns;
  std::string types;
  Rows rows;  // each row's values joined by "|"
};

// Runs function `id` of `manager` with one request row of `fields` (no row
// at all when `withRow` is false), packed with `packer`.
inline Reply callFunction(CMDBMgr* manager, IPackService* packer, int32 id,
                          const Fields& fields = {}, bool withRow = true) {
  IPacker* request = packer->GetPacker(1);
  request->StartPacking();
  request->AddColumn("function_id", 'I', 10, 0);
  for (const auto& field : fields) request->AddColumn(field.first.c_str(), 'S', 255, 4);
  if (withRow) {
    request->PutInteger(id);
    for (const auto& field : fields) request->PutString(field.second.c_str());
  }
  EXPECT_EQ(request->FinishPacking(), 0);
  IR4ResultSet* requestSet =
      packer->OpenUnpacker(request->PackedView()->data(), request->PackedView()->length());
  request->Release();
  // A request without a row names no function: the dispatcher is given
  // one that does, the handler the empty one.
  Reply reply;
  IPacker* response = packer->GetPacker(1);
  response->StartPacking();
  if (withRow) {
    reply.result = manager->Execute(requestSet, response);
  } else {
    MgrFunc handler = manager->handler(id);
    EXPECT_NE(handler, nullptr) << id;
    reply.result = handler != nullptr ? handler(manager, requestSet, response) : -1;
  }
  requestSet->Release();
  EXPECT_EQ(response->FinishPacking(), 0) << "the reply is whole";
  IR4ResultSet* set =
      packer->OpenUnpacker(response->PackedView()->data(), response->PackedView()->length());
  response->Release();
  if (set == nullptr) return reply;
  for (int32 i = 0; i < set->getColCount(); ++i) {
    reply.columns.push_back(set->getColName(i));
    reply.types.push_back(set->getColType(i));
  }
  if (set->isEmptySet() == 0) {
    for (; set->isEndOfSet() == 0; set->nextRow()) {
      std::string row;
      for (int32 i = 0; i < set->getColCount(); ++i)
        row += (i ? "|" : "") + std::string(set->getStrByIndex(i));
      reply.rows.push_back(row);
    }
  }
  set->Release();
  return reply;
}

// The same on `node`'s own management interface, as its host reaches it.
inline Reply callFunction(NodeFixture& node, int32 id, const Fields& fields = {},
                          bool withRow = true) {
  return callFunction(static_cast<CMDBMgr*>(node.manager()), node.packer, id, fields, withRow);
}

// The value of field `name` in row `row` of a reply, "" when none.
inline std::string field(const Reply& reply, const std::string& name, std::size_t row = 0) {
  std::size_t column = 0;
  while (column < reply.columns.size() && reply.columns[column] != name) ++column;
  if (column == reply.columns.size() || row >= reply.rows.size()) return "";
  std::size_t start = 0;
  for (std::size_t i = 0; i < column; ++i) start = reply.rows[row].find('|', start) + 1;
  return reply.rows[row].substr(start, reply.rows[row].find('|', start) - start);
}

}  // namespace qvtest

#endif  // QVMDB_TESTS_SUPPORT_MANAGEMENT_CALL_H_
