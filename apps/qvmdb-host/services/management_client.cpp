/*
 * Turns named fields into a packed one-row request, lets the manager execute it into a second
 * packer, and copies the unpacked reply into strings, so that a ManagementReply holds nothing of
 * the sets it was read from. call and functions both take the mutex and then work through
 * callLocked, which must not lock again because std::mutex is not recursive. functionId rests on
 * functions, which fills its name map through function 0 when first needed.
 */
#include "apps/qvmdb-host/services/management_client.h"

#include <chrono>
#include <cstdlib>

int ManagementReply::column(const char* name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Any status text other than "0" counts, an empty one too: "0", "2" and "" give 2. A list without
// the "table_status" column gives 0, so 0 alone does not prove that the tables are usable.
std::size_t unusableTables(const ManagementReply& tableList) {
  const int status = tableList.column("table_status");
  std::size_t failed = 0;
  for (const auto& row : tableList.rows) {
    if (status >= 0 && static_cast<std::size_t>(status) < row.size() &&
        row[static_cast<std::size_t>(status)] != "0")
      ++failed;
  }
  return failed;
}

bool ManagementReply::isStatus() const {
  return columns.size() == 2 && columns[0] == "error_no" && columns[1] == "error_info" &&
         rows.size() == 1;
}

// 0 stands for three cases: a reply that is no status reply, an error number of 0, and a text that
// strtol finds no number in. A caller that must tell them apart asks isStatus first.
int32 ManagementReply::errorNumber() const {
  return isStatus() ? static_cast<int32>(std::strtol(rows[0][0].c_str(), nullptr, 10)) : 0;
}

const std::string& ManagementReply::errorText() const {
  static const std::string kNone;
  return isStatus() ? rows[0][1] : kNone;
}

namespace {

// Finishes `packer` and opens its rows for reading: the set (owned by the
// caller), or NULL when they could not be finished or opened. Releases the
// packer either way.
IR4ResultSet* finishAndOpen(IPackService* service, IPacker* packer) {
  IR4ResultSet* set = nullptr;
  if (packer->FinishPacking() == 0) {
    IPackedView* view = packer->PackedView();
    set = service->OpenUnpacker(view->data(), view->length());
  }
  // Released only after OpenUnpacker has been given the view, since the view is got from the
  // packer.
  packer->Release();
  return set;
}

}  // namespace

ManagementClient::ManagementClient(IManager* manager, IPackService* packer)
    : m_manager(manager), m_packer(packer) {}

ManagementReply ManagementClient::call(int32 id, const RequestFields& fields) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return callLocked(id, fields);
}

ManagementReply ManagementClient::callLocked(int32 id, const RequestFields& fields) {
  ManagementReply reply;
  if (m_manager == nullptr || m_packer == nullptr) {
    reply.problem = "no management interface";
    return reply;
  }
  IPacker* request = m_packer->GetPacker(1);
  if (request == nullptr) {
    reply.problem = "the packer service gave no packer";
    return reply;
  }
  request->StartPacking();
  // All columns are declared before the first value, and both loops walk `fields` in the same
  // order, so each value lands under its own name. A call with id 5 and the field {"table", "t1"}
  // packs the columns function_id and table over the row 5, "t1".
  request->AddColumn("function_id", 'I', 10, 0);
  for (const auto& field : fields) request->AddColumn(field.first.c_str(), 'S', 0, 0);
  request->PutInteger(id);
  for (const auto& field : fields) request->PutString(field.second.c_str());
  IR4ResultSet* requestSet = finishAndOpen(m_packer, request);
  if (requestSet == nullptr) {
    reply.problem = "the request could not be packed";
    return reply;
  }

  IPacker* response = m_packer->GetPacker(1);
  if (response == nullptr) {
    requestSet->Release();
    reply.problem = "the packer service gave no packer";
    return reply;
  }
  response->StartPacking();
  const auto started = std::chrono::steady_clock::now();
  // The result is kept but not tested: the reply is read even when it is not 0, so `ran` may be
  // true beside a failing `result`. The time covers Execute alone, not the packing or the reading.
  reply.result = m_manager->Execute(requestSet, response);
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  requestSet->Release();

  IR4ResultSet* set = finishAndOpen(m_packer, response);
  if (set == nullptr) {
    reply.problem = "the reply could not be read";
    return reply;
  }
  reply.ran = true;
  const int32 count = set->getColCount();
  for (int32 i = 0; i < count; ++i) {
    const char* name = set->getColName(i);
    // A null name or value becomes an empty string instead of being skipped, so that columns,
    // types and each row stay equally long and one index fits them all.
    reply.columns.push_back(name != nullptr ? name : "");
    reply.types.push_back(set->getColType(i));
  }
  if (set->isEmptySet() == 0) {
    for (; set->isEndOfSet() == 0; set->nextRow()) {
      std::vector<std::string> row;
      for (int32 i = 0; i < count; ++i) {
        const char* value = set->getStrByIndex(i);
        row.push_back(value != nullptr ? value : "");
      }
      reply.rows.push_back(std::move(row));
    }
  }
  set->Release();
  return reply;
}

const std::map<std::string, int32>& ManagementClient::functions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Filled only while empty: a list that failed or came back empty is asked for again at the next
  // call. Once it has entries the map no longer changes, which is why the returned reference can
  // be read after the lock is gone.
  if (m_functions.empty()) {
    ManagementReply list = callLocked(0, {});
    for (const auto& row : list.rows) {
      // The name is in the second column and its number in the first. Shorter rows are skipped,
      // and a name listed twice keeps its last number.
      if (row.size() >= 2) m_functions[row[1]] = static_cast<int32>(std::atoi(row[0].c_str()));
    }
  }
  return m_functions;
}

int32 ManagementClient::functionId(const std::string& name) {
  const auto& known = functions();
  auto found = known.find(name);
  return found != known.end() ? found->second : -1;
}
