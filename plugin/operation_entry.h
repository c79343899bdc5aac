// The front of every cache operation that names a table: its arguments, its
// condition and its table are checked in that order, each refusal reported
// under the operation's own location and number with the operation's
// values, so that the five operations cannot drift apart.
#ifndef QVMDB_PLUGIN_OPERATION_ENTRY_H_
#define QVMDB_PLUGIN_OPERATION_ENTRY_H_

#include "host/plugin_api.h"

// Who enters, and the values its reports carry (NULL for none).
struct OperationEntry {
  const char* location;
  int32 number;
  const char* v1;
  const char* v2;
  const char* v3;
};

// Why an operation was refused at its entry.
enum class EntryRefusal {
  kNone,
  kBadArguments,  // "非法参数"
  kBadCondition,  // not one expression (see common/condition_check.h)
  kNotCached,     // "指定表未被缓存"
};

#endif  // QVMDB_PLUGIN_OPERATION_ENTRY_H_
