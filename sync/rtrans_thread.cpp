// CRTransThread: drains the notices that the reliable transmit service
// delivered to this node and refreshes the rows each one names.
#include "sync/rtrans_thread.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/mdb_config.h"
#include "host/component_ids.h"
#include "plugin/bqs_mdb_impl.h"

namespace {

constexpr long kIdlePauseMs = 200;

}  // namespace

CRTransThread::~CRTransThread() { Stop(-1); }

int CRTransThread::Run() {
  CMDBImpl* impl = m_lpMdbImpl;
  while (!IsTerminated()) {
    IESBMessage* message = impl->m_lpRTransmit != nullptr
                               ? impl->m_lpRTransmit->Receive(qvid::kMdb)
                               : nullptr;
    if (message == nullptr) {
      // A stop request wakes the pause at once.
      WaitSignal(kIdlePauseMs);
      continue;
    }
    handleNotice(message);
    message->Release();
  }
  return 0;
}

void CRTransThread::handleNotice(IESBMessage* message) {
  CMDBImpl* impl = m_lpMdbImpl;
  const char* location = "CRTransThread::Run";
  IESBItem* destination = message->GetItem(9);
  if (destination == nullptr) return;
  const char* key = destination->GetString(0);
  if (key == nullptr || std::strcmp(key, impl->m_szAppKey) != 0) {
    impl->report(location, 14523, "通知对象有误");
    return;
  }
  IESBItem* body = message->GetItem(8);
  int32 length = 0;
  const void* data = body != nullptr ? body->GetRawData(&length, 0) : nullptr;
  if (data == nullptr || length <= 0) {
    impl->report(location, 14523, "同步通知为空");
    return;
  }
  IR4ResultSet* notice =
      impl->m_lpPackSvr != nullptr ? impl->m_lpPackSvr->OpenUnpacker(data, length) : nullptr;
  if (notice == nullptr) {
    impl->report(location, 14523, "同步通知格式错误");
    return;
  }
  const char* tableName = notice->getStrByName("table_name");
  const char* where = notice->getStrByName("where");
  if (tableName == nullptr || where == nullptr || tableName[0] == '\0') {
    impl->report(location, 14523, "同步通知信息不完整");
  } else {
    TableInfo* table = impl->m_lpConfig != nullptr ? impl->m_lpConfig->findTableInfo(tableName)
                                                   : nullptr;
    if (table == nullptr) {
      std::string text = std::string("同步通知指定的缓存表[") + tableName + "]不存在";
      impl->report(location, 14523, text.c_str());
    } else {
      // Copied first: the texts belong to the unpacker.
      std::string condition = where;
      impl->updateLocalTable(table, condition.c_str());
    }
  }
  notice->Release();
}
