// CMdbConfig: reads the plug-in's table and synchronisation configuration
// once, checks it, reports faulty entries and holds the model.
//
// Thread safety: built on the initialising thread; afterwards its lists never
// change and are read by every thread without a lock.
#ifndef QVMDB_CONFIG_MDB_CONFIG_H_
#define QVMDB_CONFIG_MDB_CONFIG_H_

#include "common/name_index.h"
#include "config/mdb_records.h"
#include "host/config_node.h"
#include "host/log_service.h"

class CMDBImpl;
class CMdbTools;

class CMdbConfig {
 public:
  // Reads the configuration below the main object's m_lpPluginConfig, with its
  // m_lpLog and m_lpQVDBSvr. Never fails.
  explicit CMdbConfig(CMDBImpl* owner);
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
  // A new copy (new char[]) in which every "{" is replaced by "<".
  static char* convertWhere(const char* source);

  IConfigNode* m_lpRoot;
  ILogService* m_lpLog;
  CMdbTools* m_lpTools;
  int32 m_iTableNum;
  TableInfo* m_lpTables;
  SyncRange* m_lpSyncs;
  int32 m_iSize;
  int32 m_iExtend;
  // Seconds over which every whole table with a key is compared once with
  // the back-end (args "verify_interval"); 0: never.
  int32 m_iVerifySeconds = 0;
  CMDBImpl* m_lpMdbImpl;

 private:
  // The records of m_lpTables by name, keyed by the records' own texts; of
  // equal names, the one nearest the list's front (the last added).
  NameIndex<TableInfo> m_tablesByName;
};

#endif  // QVMDB_CONFIG_MDB_CONFIG_H_
