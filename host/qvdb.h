// The back-end database service of the host.
#ifndef QVMDB_HOST_QVDB_H_
#define QVMDB_HOST_QVDB_H_

#include "host/qv_base.h"
#include "host/result_set.h"

// One pooled connection to a back-end data source. Used by one thread at a
// time, from getConnection until closeConnection.
class IQVDBConnection : public IKnown {
 public:
  virtual int32 reservedConn3() = 0;  // 3: reserved, returns 0
  // Slot 4. Runs exactly one statement and commits it. 0 on success; a
  // negative code (and a log entry with the server's message) otherwise. A
  // text holding more than one statement is refused without running any.
  // Every statement is bounded by its data source's time-out: one that runs
  // past it fails like any failed statement.
  virtual int32 executeUpdate(const char* sql) = 0;
  // Slot 5. Runs exactly one query and returns its rows, streamed, as a set
  // owned by the caller; NULL on failure (logged). The set must be released
  // before the connection is closed. SQL NULL reads as "" and as 0; where
  // the set offers IResultSetNulls (host/result_set.h) it tells which values
  // are NULL. The query only reads: whatever its text calls, it changes
  // nothing in the database (a statement that would is refused or fails).
  // Bounded by the data source's time-out as executeUpdate is; one that
  // times out gives NULL, or ends its set early with nextRow's failure.
  virtual IR4ResultSet* executeQuery(const char* sql) = 0;
  virtual int32 reservedConn6() = 0;  // 6: reserved, returns 0
  virtual int32 reservedConn7() = 0;  // 7: reserved, returns 0
  // Slot 8. Gives the connection back to its pool; the pointer is not used
  // afterwards.
  virtual int32 closeConnection() = 0;

 protected:
  ~IQVDBConnection() = default;
};

// "com.marovek.tulda.qvdb". Callable from any thread.
class IQVDBService : public IKnown {
 public:
  // Slot 3. A connection of the named data source, or NULL when the name is
  // not configured or no connection can be had. The caller gives it back with
  // closeConnection.
  virtual IQVDBConnection* getConnection(const char* dataSource) = 0;

 protected:
  ~IQVDBService() = default;
};

// The identifier under which a back-end database service may offer
// IQVDBSources through its QueryInterface.
constexpr const char* kQVDBSourcesId = "IQVDBSources";

// What a back-end database service knows of its data sources, apart from
// whether a connection can be had now. A service that offers it lets a
// caller tell a name that is not configured (a setting that never works)
// from a source that cannot be reached at the moment (a server that is
// down). Borrowed from the service: valid while the service is. Callable
// from any thread.
class IQVDBSources : public IKnown {
 public:
  // Slot 3. 1 when `dataSource` names a configured data source, whether or
  // not a connection to it can be had now; 0 when it does not (or is NULL).
  virtual int32 hasDataSource(const char* dataSource) = 0;

 protected:
  ~IQVDBSources() = default;
};

// The identifier under which a back-end connection may offer IQVDBChanges
// through its QueryInterface.
constexpr const char* kQVDBChangesId = "IQVDBChanges";

// What a back-end connection knows of the rows its writes changed. It is a
// part of its connection: valid for the connection's loan, used by the
// connection's thread, never released on its own (its Release does nothing;
// its QueryInterface finds nothing).
class IQVDBChanges : public IKnown {
 public:
  // Slot 3. The rows changed by this connection's last executeUpdate, as the
  // server counted them; -1 when unknown: no statement run yet, the last one
  // failed, or the server gave no count for it.
  virtual int64 lastChangedRows() = 0;

 protected:
  ~IQVDBChanges() = default;
};

// The changes extension of `connection`, or NULL when it offers none.
inline IQVDBChanges* changesOf(IQVDBConnection* connection) {
  void* found = nullptr;
  if (connection == nullptr || connection->QueryInterface(kQVDBChangesId, &found) == 0) {
    return nullptr;
  }
  return static_cast<IQVDBChanges*>(found);
}

// The identifier under which a back-end connection may offer IQVDBParts
// through its QueryInterface.
constexpr const char* kQVDBPartsId = "IQVDBParts";

// A read of one table split into parts that other threads read side by side,
// all as of one moment. A part of its connection, reached, owned and used
// like IQVDBChanges.
class IQVDBParts : public IKnown {
 public:
  // Slot 3. The rows of "select <columns> from <table> where (<condition>)"
  // (no condition: NULL or "") as 2 to `most` sets, written to `sets`, that
  // together hold each of its rows exactly once, read as of one moment as
  // one query would read them, whatever writers do meanwhile; the number of
  // sets. 0 when the read is not split (the back-end cannot give its parts
  // one view, the table is small or not a plain table, no other connection
  // is free, a statement failed): nothing was kept, and the caller reads
  // with executeQuery. The sets are the caller's, each usable by a thread
  // of its own; the first belongs to this connection and is released
  // before closeConnection, the others hold connections of their own, given
  // back when they are released.
  virtual int32 executeQueryInParts(const char* columns, const char* table, const char* condition,
                                    int32 most, IR4ResultSet** sets) = 0;

 protected:
  ~IQVDBParts() = default;
};

// The parts extension of `connection`, or NULL when it offers none.
inline IQVDBParts* partsOf(IQVDBConnection* connection) {
  void* found = nullptr;
  if (connection == nullptr || connection->QueryInterface(kQVDBPartsId, &found) == 0) {
    return nullptr;
  }
  return static_cast<IQVDBParts*>(found);
}

#endif  // QVMDB_HOST_QVDB_H_
