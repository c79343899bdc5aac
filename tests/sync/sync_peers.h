// Peer nodes for the synchronisation tests: each node's transports, either
// the in-process ones (one bus and one centre for the process) or NATS (a
// connection of its own to the test's servers), in either sync mode.
#ifndef QVMDB_TESTS_SYNC_SYNC_PEERS_H_
#define QVMDB_TESTS_SYNC_SYNC_PEERS_H_

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/component_ids.h"
#include "platform/runtime/packer/packer_service.h"
#include "platform/runtime/transport/message_centre.h"
#include "platform/runtime/transport/nats_link.h"
#include "platform/runtime/transport/nats_message_centre.h"
#include "platform/runtime/transport/nats_rtransmit.h"
#include "sync/mdb_sync_thread.h"
#include "sync/rtrans_thread.h"
#include "tests/platform/runtime/nats_servers.h"
#include "tests/support/eventually.h"
#include "tests/support/mc_test_client.h"
#include "tests/support/node_fixture.h"
#include "tests/sync/sync_tables.h"

namespace peers {

enum class Mode { kReliable, kCentre };
enum class Wire { kInProcess, kNats };

using qvtest::BytesView;
using qvtest::clientOf;
using qvtest::eventually;

// "<pub>" of node app#id on server svr#2.
inline std::string pubOf(int id) {
  return "<pub><AppInfo AppName=\"app\" AppID=\"" + std::to_string(id) +
         "\" SvrName=\"svr\" SvrID=\"2\"/></pub>";
}

inline std::string argsOf(Mode mode) { return mode == Mode::kCentre ? "mc_sync=\"1\"" : ""; }

// The transports of the nodes of one test.
class Wiring {
 public:
  explicit Wiring(Wire wire) : wire_(wire) {
    if (wire_ == Wire::kInProcess) {
      bus_ = std::make_shared<qvrt::InProcessBus>();
      centre_ = std::make_shared<qvrt::MessageCentre>();
    }
  }
  ~Wiring() {
    for (IKnown* core : cores_) core->Release();
  }
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Gives `node` its transports for its next start: in process the shared
  // bus and a core service on the shared centre; over NATS a link of its
  // own, made from `settings`, for both services.
  void wire(NodeFixture& node, const qvrt::NatsSettings& settings = {}) {
    if (wire_ == Wire::kInProcess) {
      node.bus = bus_;
      node.rtransmitFactory = nullptr;
      cores_.push_back(qvrt::createCoreService(centre_));
    } else {
      auto link = std::make_shared<qvrt::NatsLink>(settings, &node.log);
      links.push_back(link);
      ILogService* log = &node.log;
      node.bus = nullptr;
      node.rtransmitFactory = [link, log](const std::string& key) {
        return qvrt::createNatsRTransmit(link, key, log);
      };
      cores_.push_back(qvrt::createNatsCoreService(link));
    }
    node.core = cores_.back();
  }

  // True once each node's worker has handled what its transport held for
  // it at the call: first every node's transport is drained (all links
  // flushed before any node waits, so that what one node sent is covered at
  // the others), then every worker runs two passes that find its queue
  // empty. A notice a worker sends on while it handles one is covered by a
  // second call.
  bool settle(std::initializer_list<NodeFixture*> nodes, Mode mode, int ms = 8000) {
    if (wire_ == Wire::kNats) {
      for (const auto& link : links) {
        if (!link->flush(ms)) return false;
      }
    } else if (mode == Mode::kCentre) {
      centre_->drain();
    }
    for (NodeFixture* node : nodes) {
      if (wire_ == Wire::kNats) {
        int32 drained = mode == Mode::kCentre
                            ? qvrt::natsCentreDrain(node->core, ms)
                            : qvrt::natsRTransmitDrain(node->rtransmit, qvid::kMdb, ms);
        if (drained != 0) return false;
      }
    }
    // Each wait begins after every transport was drained.
    for (NodeFixture* node : nodes) {
      if (!node->workerIdle(ms)) return false;
    }
    return true;
  }

  std::vector<std::shared_ptr<qvrt::NatsLink>> links;

 private:
  Wire wire_;
  std::shared_ptr<qvrt::InProcessBus> bus_;
  std::shared_ptr<qvrt::MessageCentre> centre_;
  std::vector<IKnown*> cores_;
};

// A node's packer service that gives no packer while `refuse` is set: the
// node's notices cannot be packed. Outlives its node (the node's Release
// does nothing); gives back the service it wraps.
class RefusingPacks final : public IPackService {
 public:
  ~RefusingPacks() {
    if (inner != nullptr) inner->Release();
  }
  int32 QueryInterface(const char* id, void** out) override {
    return inner->QueryInterface(id, out);
  }
  int32 AddRef() override { return 1; }
  int32 Release() override { return 1; }
  int32 reservedPack3() override { return 0; }
  IPacker* GetPacker(int32 version) override {
    return refuse ? nullptr : inner->GetPacker(version);
  }
  IR4ResultSet* OpenUnpacker(const void* bytes, int32 length) override {
    return inner->OpenUnpacker(bytes, length);
  }

  IPackService* inner = nullptr;
  std::atomic<bool> refuse{false};
};

// The status row of a node's message-centre worker, field by field.
struct WorkerStatus {
  std::string status;
  int msgInQueue = -1;
  int maxMsgInQueue = -1;
  int dealMsgs = -1;
  std::string topicName;
  std::string subName;
  int sendSyncMsg = -1;
  int sendSyncMsgSucc = -1;
  int procSyncMsgSucc = -1;
  int lostSyncMsg = -1;
  int seqGaps = -1;
  int seqDuplicates = -1;
  int unreadableMsg = -1;
  int noticeRepairs = -1;
  int outboxMsgs = -1;
  int outboxOldestMs = -1;
  int outboxOverflows = -1;
};

inline WorkerStatus statusOf(CMdbSyncThread* worker) {
  WorkerStatus row;
  if (worker == nullptr) return row;
  IPackService* service = qvrt::createPackService();
  IPacker* packer = service->GetPacker(1);
  packer->StartPacking();
  worker->ReportStatus(packer);
  packer->FinishPacking();
  void* bytes = packer->PackedBuffer();
  IR4ResultSet* set = service->OpenUnpacker(bytes, packer->PackedLength());
  packer->FreePacked(bytes);
  packer->Release();
  if (set != nullptr) {
    auto text = [set](const char* name) {
      const char* value = set->getStrByName(name);
      return std::string(value != nullptr ? value : "(none)");
    };
    row.status = text("status");
    row.msgInQueue = set->getIntByName("msg_in_queue");
    row.maxMsgInQueue = set->getIntByName("max_msg_in_queue");
    row.dealMsgs = set->getIntByName("deal_msgs");
    row.topicName = text("topic_name");
    row.subName = text("sub_name");
    row.sendSyncMsg = set->getIntByName("send_sync_msg");
    row.sendSyncMsgSucc = set->getIntByName("send_sync_msg_succ");
    row.procSyncMsgSucc = set->getIntByName("proc_sync_msg_succ");
    row.lostSyncMsg = set->getIntByName("lost_sync_msg");
    row.seqGaps = set->getIntByName("seq_gaps");
    row.seqDuplicates = set->getIntByName("seq_duplicates");
    row.unreadableMsg = set->getIntByName("unreadable_msg");
    row.noticeRepairs = set->getIntByName("notice_repairs");
    row.outboxMsgs = set->getIntByName("outbox_msgs");
    row.outboxOldestMs = set->getIntByName("outbox_oldest_ms");
    row.outboxOverflows = set->getIntByName("outbox_overflows");
    set->Release();
  }
  service->Release();
  return row;
}

inline WorkerStatus statusOf(const NodeFixture& node) { return statusOf(node.centreWorker()); }

}  // namespace peers

#endif  // QVMDB_TESTS_SYNC_SYNC_PEERS_H_
