// How a node reaches its NATS servers: the servers, the credentials, TLS and
// the JetStream stream of the reliable transmit. Read from the host's
// <transport kind="nats"> element (docs/runtime.md, "NATS transports"):
//
//   <transport kind="nats" servers="tls://10.0.0.1:4222,tls://10.0.0.2:4222">
//     <auth user="qvmdb" password_file="secrets/nats.pass"/>
//     <tls cert="certs/node.pem" key="certs/node.key" ca="certs/ca.pem"/>
//     <jetstream stream="QVMDB_RT" replicas="3"/>
//   </transport>
//
// Secrets are never part of the configuration: a password or token comes
// from a file (its first line) or from an environment variable, and a
// configuration that names one in the clear is refused.
#ifndef QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SETTINGS_H_
#define QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SETTINGS_H_

#include <string>
#include <vector>

#include "host/config_node.h"

namespace qvrt {

struct NatsSettings {
  // Every server of the cluster; the client moves to another one when its
  // server goes away. "nats://host:port" or "tls://host:port".
  std::vector<std::string> servers;
  // False keeps the servers' order (the first one is tried first); true
  // spreads the nodes over them.
  bool randomize = true;
  // The client's name as the servers show it; "" for none.
  std::string name;
  // First token(s) of every subject and of nothing else on the servers.
  std::string prefix = "qvmdb";

  // Authentication: user and password, or a token, or none.
  std::string user;
  std::string password;
  std::string token;

  // TLS: on when any path is given or a server is "tls://". `caFile` holds
  // the certificates the servers' certificates must chain to; `certFile`
  // and `keyFile` the client's own, for servers that verify clients.
  bool tls = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;

  int connectTimeoutMs = 2000;  // one connection attempt to one server
  int reconnectWaitMs = 250;    // pause between rounds over the servers
  // Bytes the client holds while reconnecting; what is published beyond
  // them is refused.
  int reconnectBufferBytes = 8 * 1024 * 1024;

  // The reliable transmit's stream and its consumers.
  std::string stream = "QVMDB_RT";
  int replicas = 1;                 // copies of the stream (3 on a cluster of 3)
  long long maxAgeSeconds = 86400;  // a message nobody takes is dropped after
  int ackWaitMs = 2000;             // longest a send waits for the stream's ack
  int outboxLimit = 10000;          // messages held while no server takes them
};

// Fills `settings` from the <transport> element; relative paths are taken
// from `baseDir`. False with the reason in `error` (which never holds a
// secret) when the element is unusable: no server, a server address with
// credentials in it, a password or token given in the clear, a secret file
// or variable that cannot be read, both a password and a token, a prefix or
// stream name that is not a plain subject or name.
bool readNatsSettings(IConfigNode* transport, const std::string& baseDir, NatsSettings* settings,
                      std::string* error);

// The secret in the first line of `path` (trailing CR/LF and blanks cut);
// false with `error` when the file cannot be read or holds nothing.
bool readSecretFile(const std::string& path, std::string* secret, std::string* error);

}  // namespace qvrt

#endif  // QVMDB_PLATFORM_RUNTIME_TRANSPORT_NATS_SETTINGS_H_
