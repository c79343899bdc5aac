// A whole table's load read in parts side by side, where the back-end can
// give the parts one view (IQVDBParts): each part is read by a thread of
// the copy's own (store/row_feed.h), so reading the back-end keeps up with
// storing the rows.
#ifndef QVMDB_STORE_TABLE_PARTS_H_
#define QVMDB_STORE_TABLE_PARTS_H_

#include <vector>

#include "config/mdb_records.h"
#include "host/qvdb.h"

struct TableParts {
  // The connection of the first part, NULL when the read is not split.
  IQVDBConnection* connection = nullptr;
  // The first part, then the others (each on a connection of its own);
  // empty when the read is not split.
  std::vector<IR4ResultSet*> sets;
  // The parts after the first, as a copy takes them.
  std::vector<IR4ResultSet*> more() const {
    return sets.size() > 1 ? std::vector<IR4ResultSet*>(sets.begin() + 1, sets.end())
                           : std::vector<IR4ResultSet*>();
  }
};

// The rows of `table`'s configured statement in as many parts as the
// process has processors to read them on, beside the one that stores them;
// nothing (no connection kept, nothing logged) when the back-end does not
// split the read: the caller reads it whole. The caller wraps or releases
// the first part and its connection, and releases the others with
// releaseMoreParts.
TableParts readTableInParts(IQVDBService* service, const TableInfo& table);
void releaseMoreParts(TableParts& parts);

// Parts a load reads side by side: from the processors this process may
// run on (its affinity), one left for storing, at most four.
int loadParts();

#endif  // QVMDB_STORE_TABLE_PARTS_H_
