// Management over HTTP: the management functions as JSON, the node's
// figures for Prometheus, the last log entries and a small web page for
// operators, over TLS when given a certificate. Every request must carry "Authorization: Bearer
// <token>"; without the right token the answer is 401 and nothing runs (the page itself then comes
// with the 401 and asks for the token).
//
//   GET  /                     the web page
//   GET  /api/functions        the function list
//   GET  /api/tables           GetTableList
//   GET  /api/tables/NAME      the table's rows, a page at a time
//                              (?where=COND&limit=N&offset=M)
//   GET  /api/ranges           GetUpdateRange
//   POST /api/reload           UpDateTable / UpDateMDB ({"table_name", "where"}; no table: all)
//   POST /api/sync             SyncTable / SyncMDB (the same)
//   POST /api/functions/NAME   any function by name, the body's fields as the request
//                              (QueryTable a page at a time, as above: "limit", "offset")
//   GET  /api/log              the last entries (?after=SEQUENCE)
//   GET  /metrics              the figures (node_figures.h)
#ifndef QVMDB_APPS_QVMDB_HOST_HTTP_API_H_
#define QVMDB_APPS_QVMDB_HOST_HTTP_API_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "apps/qvmdb-host/http/node_figures.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib
class GuardedServer;

// How the HTTP side may be reached. Beyond loopback the token and the data
// would cross the network in clear: there it serves over TLS, or in clear
// only when told so.
struct HttpSecurity {
  std::string certFile;   // PEM certificate chain; "" serves plain HTTP
  std::string keyFile;    // PEM private key
  bool insecure = false;  // plain HTTP beyond loopback allowed
};

class HttpApi {
 public:
  // Rows of a table page: without a limit, and the most one may ask for.
  static constexpr std::size_t kDefaultPageRows = 1000;
  static constexpr std::size_t kMaxPageRows = 10000;

  HttpApi(std::string token, bool english, std::string nodeName);
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;
  ~HttpApi();

  // Binds `address` ("PORT", "HOST:PORT" or "[V6]:PORT"; a bare port binds
  // to loopback; port 0 takes a free one) and serves on a thread of its
  // own once served. False with a reason in `error`. Called before the
  // plug-ins load, so that an address that cannot work stops the host first.
  // An address beyond loopback without a certificate is refused unless
  // `security` allows plain HTTP; warning() then says so.
  bool bind(const std::string& address, const HttpSecurity& security, std::string& error);
  // Serves the node's figures on the bound address, on a thread of its own.
  void serve(NodeFigures figures);
  // The address actually bound, as a URL ("http://127.0.0.1:8080/").
  const std::string& url() const { return m_url; }
  // A line for the operator when the bound address serves plain HTTP beyond
  // loopback; "" otherwise.
  const std::string& warning() const { return m_warning; }
  void stop();

 private:
  // The routes, by kind: the token check and the error replies, what only
  // reads, the reloads, and the management functions by name.
  void routes();
  void guardRoutes(httplib::Server& server);
  void readRoutes(httplib::Server& server);
  void reloadRoutes(httplib::Server& server);
  void functionRoutes(httplib::Server& server);
  // A page of a table's rows: at most `limit` from `offset`, of the rows
  // that meet `where` (when given), streamed as JSON.
  struct PageRequest {
    std::string name;  // UTF-8
    bool hasWhere = false;
    std::string where;
    std::size_t limit = kDefaultPageRows;
    std::size_t offset = 0;
  };
  void tablePage(const httplib::Request& request, httplib::Response& response);
  void tablePage(const PageRequest& page, httplib::Response& response);
  // The table (its name in the data's encoding) as GetTableList shows it:
  // 0 its local copy answers, 1 the back-end answers, -1 not cached.
  int tableState(const std::string& dataName);
  NodeFigures m_figures;
  std::string m_token;
  bool m_english;
  std::string m_nodeName;
  std::unique_ptr<GuardedServer> m_server;
  std::thread m_thread;
  std::atomic<bool> m_listenEnded{false};
  std::string m_url;
  std::string m_warning;
};

#endif  // QVMDB_APPS_QVMDB_HOST_HTTP_API_H_
