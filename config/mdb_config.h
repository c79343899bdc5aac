// CMdbConfig: reads the plug-in's table and synchronisation configuration
// once, checks it, reports faulty entries and holds the model.
//
// Thread safety: built on the initialising thread; afterwards its lists never
// change and are read by every thread without a lock.
#ifndef QVMDB_CONFIG_MDB_CONFIG_H_
#define QVMDB_CONFIG_MDB_CONFIG_H_

#include <functional>

#include "common/name_index.h"
#include "config/mdb_records.h"
#include "config/plugin_options.h"
#include "host/config_node.h"
#include "host/log_service.h"
#include "host/qvdb.h"

class CMdbConfig {
 public:
  // A table's back-end select statement from its select, from and where
  // texts: a new text (new char[]) owned by the caller, NULL when memory
  // runs short. The reader builds no SQL of its own: the statement is the
  // one every later back-end read of the table starts from.
  using SelectText = std::function<char*(TableInfo* table)>;

  // Reads the configuration below `root` (may be NULL: nothing configured).
  // `log` (may be NULL) receives the reports; `qvdb` (may be NULL: not
  // checked) tells whether a table's data source exists. Never fails.
  CMdbConfig(IConfigNode* root, ILogService* log, IQVDBService* qvdb, SelectText selectText);
  CMdbConfig(const CMdbConfig&) = delete;
  CMdbConfig& operator=(const CMdbConfig&) = delete;
  // Releases the whole model.
  ~CMdbConfig();

  void getConfig();
  void getTableList(IConfigNode* coTables);
  TableInfo* getTableInfo(IConfigNode* coTable);
  IndexInfo* getIndexInfo(IConfigNode* coIndexs);
  SyncRange* getSyncAsList(IConfigNode* coSyncs);
  // The first table of that exact name, NULL when none or for a NULL name.
  // Found by hash (common/name_index.h), not by walking the list.
  TableInfo* findTableInfo(const char* name) const;
  // Puts the record at the front of the table list: 0, or -1 for NULL. The
  // record must keep its name, and stay, as long as the model.
  int32 addTableInfo(TableInfo* info);

  // Decimal value of an attribute text: NULL or "" give the default, else
  // leading white space, an optional sign and the digits up to the first
  // other character (0 when there is none).
  static int32 getIntAttr(const char* text, int32 defaultValue);
  // The attributes of "args" below `root` (may be NULL); the defaults when
  // there is no such node. May throw std::bad_alloc (the file name).
  static PluginOptions readOptions(IConfigNode* root);
  // A new copy (new char[]) in which every "{" is replaced by "<".
  static char* convertWhere(const char* source);

  // The model as read, for readers of it. The table list and the range
  // list are NULL when empty; their records live as long as the model.
  int32 tableCount() const { return m_iTableNum; }
  TableInfo* tables() const { return m_lpTables; }
  SyncRange* ranges() const { return m_lpSyncs; }
  const PluginOptions& options() const { return m_options; }

  IConfigNode* m_lpRoot;
  ILogService* m_lpLog;
  int32 m_iTableNum;
  TableInfo* m_lpTables;
  SyncRange* m_lpSyncs;
  // Everything "args" says beside the tables and the ranges.
  PluginOptions m_options;

 private:
  IQVDBService* m_lpQVDBSvr;
  SelectText m_selectText;
  // The records of m_lpTables by name, keyed by the records' own texts; of
  // equal names, the one nearest the list's front (the last added).
  NameIndex<TableInfo> m_tablesByName;
};

#endif  // QVMDB_CONFIG_MDB_CONFIG_H_
