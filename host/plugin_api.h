// What a host sees of a cache plug-in: the information record, the exported
// entry points and the three component interfaces.
#ifndef QVMDB_HOST_PLUGIN_API_H_
#define QVMDB_HOST_PLUGIN_API_H_

#include "host/qv_base.h"
#include "host/result_set.h"

// A host function told before each step that can take long; the number is
// the host's (a time budget in milliseconds). May be NULL.
typedef void (*ProgressCallback)(int32 value);

class IMdbService;

typedef int32 (*MdbInitFn)(IMdbService* instance, ProgressCallback callback);
typedef IKnown* (*MdbInstanceFn)();
typedef const char* (*MdbDependFn)(void* reserved);

// Filled by GetMDBInfo into memory of the host; field order and widths fixed.
struct PluginInfo {
  const char* szComponentId;  // "com.marovek.tulda.mdb"
  int32 iVersion;             // 20080830
  MdbInitFn lpInit;           // MDBInit
  MdbInstanceFn lpInstance;   // GetMDBInstance
  MdbDependFn lpDepend;       // GetMDBDependSvr
  const char* szBuildTime;    // "Mar 15 2016 10:44:43"
};

typedef int32 (*MdbInfoFn)(int32 index, PluginInfo* info);

// The cache service. Queries and writes are callable from any thread once
// MDBInit has returned; each thread queries on a local session of its own.
class IMdbService : public IKnown {
 public:
  // Slot 3. Rows of a configured table for a select list ("*" or column names
  // separated by commas) and a condition (the text after "where"; NULL or ""
  // for all rows). A set owned by the caller, or NULL. A local set holds the
  // cache's read lock until released, and must be released before its session
  // is closed and before the same thread writes or refreshes.
  virtual IR4ResultSet* Query(int32 session, const char* table, const char* select,
                              const char* where) = 0;
  // Slot 4. Like Query; a partially cached table is answered from its local
  // rows, fetched from the back-end and kept when none match. `where` is
  // required ("" allowed).
  virtual IR4ResultSet* QueryByKey(int32 session, const char* table, const char* select,
                                   const char* where) = 0;
  // Slot 5. Back-end update, then local refresh of the rows of `where` and
  // notice to the peers. 0; -1 bad arguments; -2 table not configured; -4 no
  // back-end connection; -5 statement failed; -1001 refresh failed (the write
  // stands).
  virtual int32 Update(const char* table, const char* set, const char* where) = 0;
  // Slot 6. Back-end delete; results as Update.
  virtual int32 DeleteFrom(const char* table, const char* where) = 0;
  // Slot 7. Back-end insert, then refresh of the rows of `refreshWhere` (NULL:
  // the whole table); results as Update.
  virtual int32 Insert(const char* table, const char* columns, const char* values,
                       const char* refreshWhere) = 0;
  // Slot 8. Re-reads the local rows of `where` from the back-end and tells the
  // peers. -1 for a NULL table; 0 for a table not configured; else 0 or -1001.
  virtual int32 RefreshLocal(const char* table, const char* where) = 0;
  // Slot 9. A new session on the local database, or -1.
  virtual int32 getUpdateSession() = 0;
  // Slot 10. Commits and ends a session; 0 or -1.
  virtual int32 closeUpdateSession(int32 session) = 0;

 protected:
  ~IMdbService() = default;
};

// Dependency injection: the host hands over configuration nodes and services
// before MDBInit, from its driving thread.
class IIoC : public IKnown {
 public:
  // Slot 3. "plugin" or "pub" node (AddRef is taken); other names ignored.
  // Always 1.
  virtual int32 SetObject(const char* name, IKnown* object) = 0;
  // Slot 4. A service by component identifier (borrowed, NULL clears). 1 when
  // the identifier is known, else 0.
  virtual int32 SetDependService(const char* id, IKnown* service) = 0;

 protected:
  ~IIoC() = default;
};

class IPacker;

// The management interface, called on the host's management thread (Execute)
// and driving thread (OnEvent).
class IManager : public IKnown {
 public:
  // Slot 3. Runs the management function named by the request's
  // "function_id"; writes the reply into the started packer. -1 for an
  // unknown function, else the function's result.
  virtual int32 Execute(IR4ResultSet* request, IPacker* response) = 0;
  // Slot 4. Reserved for the host; does nothing and returns 0.
  virtual int32 reservedMgr4(void* reserved) = 0;
  // Slot 5. Host events: 1 start, 2 stop, 3 no-op. Always 1.
  virtual int32 OnEvent(int32 event, int32 reserved1, int32 reserved2,
                        ProgressCallback callback) = 0;

 protected:
  ~IManager() = default;
};

// Names of the exported entry points, as the host looks them up.
#define QV_ENTRY_INFO "GetMDBInfo"
#define QV_ENTRY_INSTANCE "GetMDBInstance"
#define QV_ENTRY_DEPEND "GetMDBDependSvr"
#define QV_ENTRY_INIT "MDBInit"

#endif  // QVMDB_HOST_PLUGIN_API_H_
