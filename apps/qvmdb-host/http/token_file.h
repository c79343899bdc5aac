// The bearer token of the HTTP management side, kept in a file that only
// its owner may read. The token is never printed or logged.
#ifndef QVMDB_APPS_QVMDB_HOST_TOKEN_FILE_H_
#define QVMDB_APPS_QVMDB_HOST_TOKEN_FILE_H_

#include <cstddef>
#include <string>

// The fewest characters a token may have: the hex digits of 128 bits.
constexpr std::size_t kShortestToken = 32;

// Reads the token from `path`, or creates the file (mode 0600) with a new
// random token when it does not exist; `created` tells which. False with a
// reason in `error` when the file cannot be made or read, is empty, holds a
// token shorter than kShortestToken, or may be read by others than its
// owner.
bool loadOrCreateToken(const std::string& path, std::string& token, bool& created,
                       std::string& error);

// Compares in a time that does not depend on where the texts differ.
bool sameToken(const std::string& given, const std::string& expected);

#endif  // QVMDB_APPS_QVMDB_HOST_TOKEN_FILE_H_
