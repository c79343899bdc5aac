// LIKE matching as PostgreSQL does it: case-sensitive, '%' any run of
// characters, '_' one character, the escape character (default backslash,
// none when empty) makes the next character literal. Characters follow the
// GBK rule (util/gbk.h), so a double-byte character is never split. Pure.
#ifndef QVMDB_PLATFORM_MDB_EXEC_LIKE_H_
#define QVMDB_PLATFORM_MDB_EXEC_LIKE_H_

#include "platform/mdb/storage/text_ref.h"

namespace mdb {

constexpr int kNoEscape = -1;

// 1 match, 0 no match, -1 the pattern ends with the escape character.
// `escape` is a byte, or kNoEscape.
int likeMatch(TextView text, TextView pattern, int escape);

}  // namespace mdb

#endif
