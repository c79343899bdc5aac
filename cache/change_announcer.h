// ChangeAnnouncer: how a refresh tells the peers which rows of a table
// changed. Declared here for the refresher, implemented by the cache's
// owner over the synchronisation transports, so that cache/ knows none of
// them.
#ifndef QVMDB_CACHE_CHANGE_ANNOUNCER_H_
#define QVMDB_CACHE_CHANGE_ANNOUNCER_H_

#include "config/mdb_records.h"

namespace qvcache {

class ChangeAnnouncer {
 public:
  // Tells every configured peer that the rows of `where` (the whole table
  // when empty) changed. Never fails: a notice that cannot be sent is the
  // announcer's to log and keep. Any thread.
  virtual void announceChange(TableInfo* lpTable, const char* where) = 0;

 protected:
  ~ChangeAnnouncer() = default;
};

}  // namespace qvcache

#endif  // QVMDB_CACHE_CHANGE_ANNOUNCER_H_
