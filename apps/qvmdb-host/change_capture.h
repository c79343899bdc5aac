// The node's change capture: for each PostgreSQL data source with
// capture="on", a reader of its logical replication slot over the tables
// the cache plug-in takes from it (their <from> table, their capture_key
// where the table has no key of its own). Whichever node of the cluster
// holds the reading right publishes each commit's notices on the message
// centre's "qvmdb_sync" topic under a publisher name of its own, so every
// node, its own too, refreshes the rows.
//
//   <datasource name="pg" driver="postgresql" conninfo="..." capture="on"
//               capture_slot="qvmdb_pg" capture_publication="qvmdb_pg"
//               capture_wal_warn="1GB"/>
//
// The main thread configures, starts and stops it; figures() from any
// thread.
#ifndef QVMDB_APPS_QVMDB_HOST_CHANGE_CAPTURE_H_
#define QVMDB_APPS_QVMDB_HOST_CHANGE_CAPTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/config_node.h"
#include "host/log_service.h"
#include "host/packer.h"
#include "host/qv_base.h"
#include "platform/runtime/capture/capture_reader.h"

class ChangeCapture {
 public:
  ChangeCapture();
  ChangeCapture(const ChangeCapture&) = delete;
  ChangeCapture& operator=(const ChangeCapture&) = delete;
  ~ChangeCapture();

  // Reads the settings of `root` (the host's configuration, with
  // <datasources> and the plug-in's <plugin>). False with the reason in
  // `error` for a capture that cannot work: not PostgreSQL, or no cached
  // table of the source.
  bool configure(IConfigNode* root, const std::string& baseDir, std::string& error);
  bool empty() const { return settings_.empty(); }
  // Each captured source's name and its reader's settings.
  const std::vector<std::pair<std::string, qvrt::capture::CaptureSettings>>& settings() const {
    return settings_;
  }

  // Starts the readers; notices go through `core`'s message centre, packed
  // by `packs`; events to `log`. All three must outlive stop(). False when
  // the centre gives no publisher.
  bool start(IKnown* core, IPackService* packs, ILogService* log, std::string& error);
  void stop();

  // Each source's name and its reader's figures.
  std::vector<std::pair<std::string, qvrt::capture::CaptureFigures>> figures() const;

 private:
  struct Source;
  std::vector<std::pair<std::string, qvrt::capture::CaptureSettings>> settings_;
  std::vector<std::unique_ptr<Source>> sources_;
};

#endif  // QVMDB_APPS_QVMDB_HOST_CHANGE_CAPTURE_H_
