// Fuzz target: arbitrary bytes reaching both receivers of peer notices, as a
// delivered message (the message-centre worker's OnRecvSyncMsg, then
// ProcessSyncMsg), as the notice inside a message (ProcessSyncMsg and the
// reliable-transmit worker's handling), and as an encoded message for the
// reliable-transmit worker. Whatever the bytes, nothing may crash or leak,
// and a notice that names the cached table runs its refresh (which fails
// quickly here: the node has no back-end) without being announced again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/component_ids.h"
#include "platform/runtime/config/config_service.h"
#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/message_centre.h"
#include "plugin/bqs_mdb_impl.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"
#include "tests/support/recording_log.h"

namespace {

// The node's folder. The fuzzer ends with exit(), which never destroys the
// node, so the folder is removed by a handler registered when it is made.
std::string g_nodeDir;

void removeNodeDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_nodeDir, ignored);
}

// One node, made once: app#1 caching table W, in message-centre mode (its
// worker is initialised and subscribed before the load, never started) and
// with a reliable-transmit worker beside it.
struct Node {
  Node() {
    char pattern[] = "/tmp/qvmdb-fuzz.XXXXXX";
    dir = mkdtemp(pattern);
    g_nodeDir = dir;
    std::atexit(removeNodeDir);
    std::filesystem::current_path(dir);
    plugin = qvrt::loadConfigString(
        "<plugin><args mc_sync=\"1\"><qvmdb><t name=\"W\" logic_name=\"main\" type=\"1\">"
        "<statement><select>id</select><from>w</from></statement></t></qvmdb></args></plugin>");
    pub = qvrt::loadConfigString(
        "<pub><AppInfo AppName=\"app\" AppID=\"1\" SvrName=\"svr\" SvrID=\"2\"/></pub>");
    packs = qvrt::createPackService();
    esb = qvrt::createEsbMessageFactory();
    core = qvrt::createCoreService(std::make_shared<qvrt::MessageCentre>());
    impl = new CMDBImpl();
    void* found = nullptr;
    if (impl->QueryInterface(qvid::kIoC, &found) != 1) std::abort();
    IIoC* wiring = static_cast<IIoC*>(found);
    wiring->SetObject("plugin", plugin);
    wiring->SetObject("pub", pub);
    wiring->SetDependService(qvid::kLog, &log);
    wiring->SetDependService(qvid::kPackSvr, packs);
    wiring->SetDependService(qvid::kEsbFactory, esb);
    wiring->SetDependService(qvid::kCore, core);
    if (impl->init(nullptr) != 0 || impl->centreWorker() == nullptr ||
        impl->centreWorker()->status() != 3) {
      std::abort();
    }
    receiver = new CRTransThread(impl);
  }
  CMDBImpl* impl = nullptr;
  CRTransThread* receiver = nullptr;
  qvtest::RecordingLog log;
  IConfigNode* plugin = nullptr;
  IConfigNode* pub = nullptr;
  IPackService* packs = nullptr;
  IESBMessageFactory* esb = nullptr;
  IKnown* core = nullptr;
  std::string dir;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node* node = new Node();
  if (size > 1 << 20) return 0;
  const int32 length = static_cast<int32>(size);
  CMdbSyncThread* worker = node->impl->centreWorker();
  node->log.clear();

  // A delivery of the message centre: queued when it is a message at all.
  worker->OnRecvSyncMsg(data, length);
  check(worker->processQueued() <= 1);
  check(worker->queued() == 0);

  // The bytes as the notice itself, for both receivers.
  IESBMessage* message = node->esb->NewMessage();
  message->GetItem(8)->SetRawData(size > 0 ? data : nullptr, length);
  worker->ProcessSyncMsg(message);
  message->GetItem(9)->SetString("app#1", 0);
  node->receiver->handleNotice(message);
  message->Release();

  // The bytes as the encoded message the reliable transmit delivers.
  message = node->esb->NewMessage();
  if (message->SetBuffer(data, length) == 0) node->receiver->handleNotice(message);
  message->Release();

  // Nothing received is sent on: the worker published nothing.
  check(worker->noticesSent() == 0);
  return 0;
}
