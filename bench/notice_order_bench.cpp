// The cost of numbering notices, against notices without numbers: one
// notice packed as a sender packs it, read back as a receiver reads it and,
// when numbered, checked against the sender's last number. Arg 0 without
// the numbering (as an older peer sends), 1 with it; the ratio of the two
// is the price of sequencing per notice, beside the work every notice does
// anyway.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/runtime/esb/esb_factory.h"
#include "platform/runtime/packer/packer_service.h"
#include "sync/notice_sequence.h"
#include "sync/sync_notice.h"

namespace {

void BM_NoticePackedAndRead(benchmark::State& state) {
  const bool numbered = state.range(0) != 0;
  IPackService* packs = qvrt::createPackService();
  IESBMessageFactory* esb = qvrt::createEsbMessageFactory();
  qvsync::SequenceTracker tracker;
  const std::string run = qvsync::newRunIdentity();
  qvsync::NoticeStamp stamp;
  stamp.run = run.c_str();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    stamp.seq = ++seq;
    IPacker* packer = qvsync::packNotice(packs, "app#1_svr#2", "W", "id=42", nullptr,
                                         numbered ? &stamp : nullptr);
    void* bytes = packer->PackedBuffer();
    IESBMessage* message = esb->NewMessage();
    message->GetItem(qvsync::kItemBody)->SetRawData(bytes, packer->PackedLength());
    packer->FreePacked(bytes);
    packer->Release();
    qvsync::Notice notice;
    qvsync::readNotice(packs, message, true, &notice);
    message->Release();
    if (notice.sequenced) {
      benchmark::DoNotOptimize(tracker.note(notice.origin, notice.run, notice.seq, false, nullptr));
    }
    benchmark::DoNotOptimize(notice.tableName.data());
  }
  state.SetItemsProcessed(state.iterations());
  esb->Release();
  packs->Release();
}
BENCHMARK(BM_NoticePackedAndRead)->ArgName("numbered")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
