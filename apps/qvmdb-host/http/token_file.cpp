/*
 * Keeps the bearer token in a file and compares presented tokens with it. loadOrCreateToken first
 * tries to create the file, and only when it already exists reads it, after checking what kind of
 * file it is and who may read it. sameToken then serves each request's check.
 */
#include "apps/qvmdb-host/http/token_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Turns 32 random bytes into 64 hex digits, high half first (0xAF gives "af"). getrandom may be
// interrupted or return fewer bytes than asked, hence the loop; `token` is touched only once all
// bytes are there.
bool newToken(std::string& token) {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return true;
}

}  // namespace

bool loadOrCreateToken(const std::string& path, std::string& token, bool& created,
                       std::string& error) {
  created = false;
  // O_EXCL makes the test for existence and the creation one step, so of two hosts starting
  // together just one writes a token. The mode is given here so that the file is never open to
  // others, even briefly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The file is removed again on failure; left empty, it would make the next start fail with
    // "holds no token".
    if (!newToken(token)) {
      ::close(fd);
      ::unlink(path.c_str());
      error = "no random bytes for a token";
      return false;
    }
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      error = "cannot write the token file " + path;
      return false;
    }
    created = true;
    return true;
  }
  // An existing file is the one failure that leads on to reading.
  if (errno != EEXIST) {
    error = "cannot create the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Asked of the open descriptor, not of the path, so the checks concern the very file that is
  // read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = "the token file " + path + " is not a regular file";
    return false;
  }
  // Any right of the group or of others refuses the file: 0640 leaves 040 under the mask, 0600
  // leaves 0.
  if ((info.st_mode & 077) != 0) {
    ::close(fd);
    error = "the token file " + path +
            " may be read by others; make it readable by its owner only (chmod 600)";
    return false;
  }
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  token.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // An editor or a shell may end the line its own way; such an ending is no part of the token.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  if (token.empty()) {
    error = "the token file " + path + " holds no token";
    return false;
  }
  // A guessable token guards nothing: at least as many characters as the
  // hex digits of 128 random bits.
  if (token.size() < kShortestToken) {
    error = "the token in " + path + " is shorter than " + std::to_string(kShortestToken) +
            " characters; remove the file and the host makes a new one";
    // The refused token must not stay with the caller.
    token.clear();
    return false;
  }
  return true;
}

bool sameToken(const std::string& given, const std::string& expected) {
  // No token means no access; this also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // The length counts by itself, because the index wraps: "abcabc" matches "abc" at each position
  // and is refused only by this 1.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differences are gathered and not returned at once, so the time depends on the length given
    // and not on the first wrong character.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}
