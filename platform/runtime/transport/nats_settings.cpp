/*
 * Turns a <transport> configuration element into a NatsSettings, checking each value on the way.
 * readNatsSettings fills a local copy and moves it to the caller after the last check, so a
 * failure leaves the caller's settings as they were. The helpers share one convention: false means
 * that *error holds the text to show, and the first failure ends the reading. Passwords and tokens
 * come from a file or an environment variable, never from the element itself.
 */
#include "platform/runtime/transport/nats_settings.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/runtime/transport/nats_subject.h"

namespace qvrt {

namespace {

// A missing node and a missing attribute both give "", so the optional children (auth, tls,
// jetstream) can be passed on without a null check.
std::string attr(IConfigNode* node, const char* name) {
  const char* value = node != nullptr ? node->getAttrValue(name) : nullptr;
  return value != nullptr ? value : "";
}

// With base "/etc/app", "tls/ca.pem" becomes "/etc/app/tls/ca.pem", while "/tls/ca.pem" stays as
// it is. An empty path stays empty, which the cert and key check in readNatsSettings needs to tell
// "not given" from a path.
std::string resolve(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return base + "/" + path;
}

std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A whole decimal number within [low, high]; false otherwise.
bool readNumber(const std::string& text, long long low, long long high, long long* value) {
  // strtoll would turn an empty text into 0 with nothing left over, which would pass wherever low
  // is 0.
  if (text.empty()) return false;
  // strtoll reports an overflow through errno and does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  // The check on *end refuses trailing text: "10s" stops at the "s".
  if (errno != 0 || end == nullptr || *end != '\0' || number < low || number > high) return false;
  *value = number;
  return true;
}

// A numeric attribute: absent keeps the default.
bool numberAttr(IConfigNode* node, const char* name, long long low, long long high,
                long long* value, std::string* error) {
  std::string text = attr(node, name);
  if (text.empty()) return true;
  if (!readNumber(text, low, high, value)) {
    *error = std::string("NATS transport: ") + name + "=\"" + text + "\" is not a number from " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  return true;
}

// The field's current value seeds the number, so an absent attribute writes the default back
// unchanged. The range is checked in long long before the cast; high must therefore fit T.
template <typename T>
bool numberAttrAs(IConfigNode* node, const char* name, long long low, long long high, T* value,
                  std::string* error) {
  long long number = static_cast<long long>(*value);
  if (!numberAttr(node, name, low, high, &number, error)) return false;
  *value = static_cast<T>(number);
  return true;
}

// A secret from <node file_attr=... env_attr=...>; the clear attribute
// itself is refused. `*found` tells whether one was named.
bool readSecret(IConfigNode* node, const std::string& baseDir, const char* clear,
                const char* fileAttr, const char* envAttr, std::string* secret, bool* found,
                std::string* error) {
  *found = false;
  // Without the element there is no secret to read: success, with *found left false.
  if (node == nullptr) return true;
  // Asked of the node directly and not through attr, so that even an empty clear attribute is
  // refused.
  if (node->getAttrValue(clear) != nullptr) {
    *error = std::string("NATS transport: ") + clear + "= is not accepted; use " + fileAttr +
             " or " + envAttr;
    return false;
  }
  std::string file = attr(node, fileAttr);
  std::string variable = attr(node, envAttr);
  if (!file.empty() && !variable.empty()) {
    *error = std::string("NATS transport: give ") + fileAttr + " or " + envAttr + ", not both";
    return false;
  }
  if (!file.empty()) {
    *found = true;
    const std::string path = resolve(baseDir, file);
#ifndef _WIN32
    // A secret others may read is no secret: refused like the token file
    // of the HTTP side.
    struct stat info {};
    // The mask 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600
    // leaves 0. When stat fails, readSecretFile below reports the file.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
      *error = "NATS transport: the secret file " + path +
               " may be read by others; make it readable by its owner only (chmod 600)";
      return false;
    }
#endif
    return readSecretFile(path, secret, error);
  }
  if (!variable.empty()) {
    *found = true;
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || trim(value).empty()) {
      *error = "NATS transport: the environment variable " + variable + " is not set";
      return false;
    }
    *secret = trim(value);
  }
  return true;
}

bool splitServers(const std::string& list, std::vector<std::string>* servers, std::string* error) {
  std::size_t start = 0;
  // The bound includes list.size(), so an empty list still makes one pass; the last piece sets
  // start to size + 1, which ends the loop. Blank pieces are skipped: "a, ,b" gives two servers.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string server = trim(list.substr(start, comma - start));
    if (!server.empty()) {
      std::size_t scheme = server.find("://");
      std::string rest = scheme == std::string::npos ? server : server.substr(scheme + 3);
      // user:password@host would put a secret into the configuration and
      // into the client's error texts.
      if (rest.find('@') != std::string::npos) {
        *error = "NATS transport: a server address holds credentials; use <auth>";
        return false;
      }
      servers->push_back(server);
    }
    start = comma + 1;
  }
  if (servers->empty()) {
    *error = "NATS transport: no server given (servers=\"nats://host:port,...\")";
    return false;
  }
  return true;
}

}  // namespace

// Takes the first line alone, trimmed, so a line ending left by an editor does not become part of
// the secret.
bool readSecretFile(const std::string& path, std::string* secret, std::string* error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    *error = "NATS transport: cannot read the secret file " + path;
    return false;
  }
  line = trim(line);
  if (line.empty()) {
    *error = "NATS transport: the secret file " + path + " is empty";
    return false;
  }
  *secret = line;
  return true;
}

bool readNatsSettings(IConfigNode* transport, const std::string& baseDir, NatsSettings* settings,
                      std::string* error) {
  NatsSettings made;
  if (transport == nullptr) {
    *error = "NATS transport: no <transport> element";
    return false;
  }
  if (!splitServers(attr(transport, "servers"), &made.servers, error)) return false;
  made.name = attr(transport, "name");
  // Any text but "0" counts as on, and so does an absent attribute.
  made.randomize = attr(transport, "randomize") != "0";
  std::string prefix = attr(transport, "prefix");
  if (!prefix.empty()) made.prefix = prefix;
  if (!isPlainSubject(made.prefix)) {
    *error = "NATS transport: prefix \"" + made.prefix + "\" is not a plain subject";
    return false;
  }
  if (!numberAttrAs(transport, "connect_timeout_ms", 1, 600000, &made.connectTimeoutMs, error) ||
      !numberAttrAs(transport, "reconnect_wait_ms", 1, 600000, &made.reconnectWaitMs, error) ||
      !numberAttrAs(transport, "reconnect_buffer_bytes", 0, INT_MAX, &made.reconnectBufferBytes,
                    error)) {
    return false;
  }

  IConfigNode* auth = transport->getChildByPath("auth");
  made.user = attr(auth, "user");
  bool hasPassword = false;
  bool hasToken = false;
  if (!readSecret(auth, baseDir, "password", "password_file", "password_env", &made.password,
                  &hasPassword, error) ||
      !readSecret(auth, baseDir, "token", "token_file", "token_env", &made.token, &hasToken,
                  error)) {
    return false;
  }
  if (hasPassword && hasToken) {
    *error = "NATS transport: give a password or a token, not both";
    return false;
  }
  if (hasPassword && made.user.empty()) {
    *error = "NATS transport: a password needs a user";
    return false;
  }
  // Also reached by a user given beside a token, since hasPassword is false then.
  if (!made.user.empty() && !hasPassword) {
    *error = "NATS transport: user " + made.user + " has no password_file or password_env";
    return false;
  }

  IConfigNode* tls = transport->getChildByPath("tls");
  made.caFile = resolve(baseDir, attr(tls, "ca"));
  made.certFile = resolve(baseDir, attr(tls, "cert"));
  made.keyFile = resolve(baseDir, attr(tls, "key"));
  // True when exactly one of the two is given.
  if (made.certFile.empty() != made.keyFile.empty()) {
    *error = "NATS transport: <tls> needs both cert and key, or neither";
    return false;
  }
  made.tls = tls != nullptr;
  for (const std::string& server : made.servers) {
    if (server.rfind("tls://", 0) == 0) made.tls = true;
  }

  IConfigNode* jetstream = transport->getChildByPath("jetstream");
  std::string stream = attr(jetstream, "stream");
  if (!stream.empty()) made.stream = stream;
  // A stream name is one subject token of the JetStream API.
  if (made.stream.find('.') != std::string::npos || !isPlainSubject(made.stream)) {
    *error = "NATS transport: stream name \"" + made.stream + "\" is not a plain name";
    return false;
  }
  // The upper limit of max_age_s keeps ensureStream's conversion to nanoseconds in range:
  // 315360000 * 1000000000 is about 3.2e17, and an int64_t holds about 9.2e18. An outbox of 0
  // holds nothing back: AddToSendQueue then returns kRtOutboxFull for a message it cannot store at
  // once.
  if (!numberAttrAs(jetstream, "replicas", 1, 5, &made.replicas, error) ||
      !numberAttrAs(jetstream, "max_age_s", 0, 315360000, &made.maxAgeSeconds, error) ||
      !numberAttrAs(jetstream, "ack_wait_ms", 1, 600000, &made.ackWaitMs, error) ||
      !numberAttrAs(jetstream, "outbox", 0, 10000000, &made.outboxLimit, error)) {
    return false;
  }
  *settings = std::move(made);
  return true;
}

}  // namespace qvrt
