// The host's side of the cache plug-in's management interface: a request
// record set is packed from named fields, Execute runs it, and the packed
// reply is read back as columns and rows of raw values (the plug-in's bytes;
// text_codec.h shows them). Requests run one at a time, as on the framework's
// single management thread, whichever thread asks.
#ifndef QVMDB_APPS_QVMDB_HOST_MANAGEMENT_CLIENT_H_
#define QVMDB_APPS_QVMDB_HOST_MANAGEMENT_CLIENT_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/packer.h"
#include "host/plugin_api.h"

struct ManagementReply {
  bool ran = false;     // false: the request could not be made or read
  std::string problem;  // why, when it did not run
  int32 result = 0;     // Execute's result
  std::vector<std::string> columns;
  std::string types;  // one type letter per column
  std::vector<std::vector<std::string>> rows;
  double seconds = 0;
  // A status reply: the fields "error_no" and "error_info" alone.
  bool isStatus() const;
  int32 errorNumber() const;
  const std::string& errorText() const;
  // The index of the column `name`, or -1.
  int column(const char* name) const;
};

// The tables of a table list (GetTableList) whose local copy is not usable.
std::size_t unusableTables(const ManagementReply& tableList);

using RequestFields = std::vector<std::pair<std::string, std::string>>;

class ManagementClient {
 public:
  ManagementClient(IManager* manager, IPackService* packer);

  // Runs function `id` with one request row holding `fields` (text fields)
  // besides "function_id".
  ManagementReply call(int32 id, const RequestFields& fields = {});
  // The function numbers by name, as function 0 lists them; read once.
  const std::map<std::string, int32>& functions();
  // The number of a named function, or -1.
  int32 functionId(const std::string& name);

 private:
  ManagementReply callLocked(int32 id, const RequestFields& fields);
  IManager* m_manager;
  IPackService* m_packer;
  std::mutex m_mutex;
  std::map<std::string, int32> m_functions;
};

#endif  // QVMDB_APPS_QVMDB_HOST_MANAGEMENT_CLIENT_H_
