// What the plug-in tells of its peer synchronisation and of each table's
// notices, as the host shows it: Prometheus families, and lines for the
// console. Read from the management functions GetTableList (the figures
// after each table's configuration), GetSyncStatus (the link, the outbox,
// the numbering's counts) and GetSyncPeers (each sender heard), so that the
// figures are the plug-in's own in either sync mode. Any thread.
#ifndef QVMDB_APPS_QVMDB_HOST_SYNC_FIGURES_H_
#define QVMDB_APPS_QVMDB_HOST_SYNC_FIGURES_H_

#include <string>

#include "apps/qvmdb-host/services/management_client.h"
#include "apps/qvmdb-host/text/text_codec.h"

// The families of the node's synchronisation: its link's state, its outbox,
// the gaps, duplicates, new senders, unreadable notices and repairs, and
// the time since each peer was last heard. Nothing from a plug-in that has
// no GetSyncStatus.
void syncFamilies(std::string& out, ManagementClient& management, const TextCodec& codec);

// The families of each table's notices received and applied, repairs of
// missed notices, verification differences and the age of its last load
// or refresh, from a table list (GetTableList); nothing for a list without
// those fields.
void tableNoticeFamilies(std::string& out, const ManagementReply& tables, const TextCodec& codec);

// The node's synchronisation in two lines for a person: "sync: ..." and
// "peers: ..."; "" from a plug-in without GetSyncStatus.
std::string syncText(ManagementClient& management, const TextCodec& codec);

#endif  // QVMDB_APPS_QVMDB_HOST_SYNC_FIGURES_H_
