// A whole table's load read in parts side by side, where the back-end can
// give the parts one view (IQVDBParts): each part is read by a thread of
// the copy's own (store/row_feed.h), so reading the back-end keeps up with
// storing the rows.
#ifndef QVMDB_STORE_TABLE_PARTS_H_
#define QVMDB_STORE_TABLE_PARTS_H_

#include <vector>

#include "config/mdb_records.h"
#include "host/qvdb.h"

// The rows of `table`'s configured statement, read through `connection`
// (kept by the caller), in as many parts as the process has processors to
// read them on beside the one that stores them: the first on `connection`,
// each other on a connection of its own. Empty when the back-end does not
// split the read (nothing kept, nothing logged): the caller reads it with
// executeQuery.
std::vector<IR4ResultSet*> readTableInParts(IQVDBConnection* connection, const TableInfo& table);
// Releases every set of `parts` and empties it.
void releaseParts(std::vector<IR4ResultSet*>& parts);

// Parts a load reads side by side: from the processors this process may
// run on (its affinity), one left for storing, at most four.
int loadParts();

#endif  // QVMDB_STORE_TABLE_PARTS_H_
