/*
 * Serves the node's management functions, table rows, log and figures over HTTP as JSON,
 * Prometheus text and a web page. The order is bind, then serve, then stop: bind checks the
 * address and opens the port, serve stores the figures, registers the routes and starts the
 * listening thread, and stop ends and joins it. A request first passes the token check, then its
 * handler calls the management client or the cache, and the reply is converted to UTF-8 JSON with
 * a matching HTTP status. m_figures is filled before the thread starts and only read by the
 * handlers afterwards.
 */
#include "apps/qvmdb-host/http_api.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/qvmdb-host/capture_report.h"
#include "apps/qvmdb-host/guarded_server.h"
#include "apps/qvmdb-host/token_file.h"
#include "apps/qvmdb-host/web_page.h"

namespace {

using nlohmann::json;

// Table data may hold bytes that are not valid UTF-8. The library would throw on them by default;
// here they become the replacement character, so one bad value does not cost the whole answer.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The HTTP status of a management reply: a status reply that reports a
// failure is never answered with 200.
int replyStatus(const json& value) {
  // Only status replies carry this field (replyJson adds it); a reply with rows is a success.
  if (!value.is_object() || !value.contains("status")) return 200;
  const json& status = value["status"];
  const int number = status.value("error_no", 0);
  if (number == 0) return 200;
  const std::string text = status.value("error_info", std::string());
  // Compared before the numbers, so that a table that is not cached gives 404 whatever number
  // comes with it. The text is the decoded UTF-8 one, not the data's encoding.
  if (text == "该表未被缓存") return 404;
  // The management functions number a malformed request -1 or -2.
  if (number == -1 || number == -2) return 400;
  // The name the handler gave to replyJson decides here between 502 and 500, so a reload must be
  // labelled with exactly one of these names.
  const std::string function = value.value("function", std::string());
  const bool reload = function == "UpDateTable" || function == "UpDateMDB" ||
                      function == "SyncTable" || function == "SyncMDB";
  // A reload fails when the back-end cannot give the rows.
  return reload ? 502 : 500;
}

// A status of 200 means "work it out from the reply"; another status is sent as given. A handler
// can thus pass a management reply on without looking for failures itself.
void sendJson(httplib::Response& response, const json& value, int status = 200) {
  response.status = status == 200 ? replyStatus(value) : status;
  response.set_content(dump(value), "application/json; charset=utf-8");
}

void sendError(httplib::Response& response, int status, const std::string& text) {
  sendJson(response, json{{"error", text}}, status);
}

// A reply as JSON: its columns, its rows as objects of UTF-8 texts, the
// English lines of the known texts among them, and the status fields when
// it is a status reply.
json replyJson(const std::string& function, const ManagementReply& reply, const TextCodec& codec) {
  // The seconds are sent as milliseconds: 0.25 becomes 250.
  json out{{"function", function}, {"result", reply.result}, {"ms", reply.seconds * 1000.0}};
  json columns = json::array();
  for (const std::string& column : reply.columns) columns.push_back(codec.fromData(column));
  out["columns"] = columns;
  json rows = json::array();
  json english = json::array();
  for (const auto& row : reply.rows) {
    json object = json::object();
    json glosses = json::object();
    // Values are paired with columns by position, as far as both reach, so a row of another width
    // cannot run past either list.
    for (std::size_t i = 0; i < row.size() && i < reply.columns.size(); ++i) {
      const std::string key = codec.fromData(reply.columns[i]);
      DecodedText decoded = codec.decode(row[i].c_str());
      object[key] = decoded.text;
      if (!decoded.english.empty()) glosses[key] = decoded.english;
    }
    rows.push_back(object);
    // Added for each row, even when empty, so that english[i] always belongs to rows[i].
    english.push_back(glosses);
  }
  out["rows"] = rows;
  out["english"] = english;
  // This field is what replyStatus looks for.
  if (reply.isStatus()) {
    DecodedText text = codec.decode(reply.errorText().c_str());
    out["status"] = json{
        {"error_no", reply.errorNumber()}, {"error_info", text.text}, {"english", text.english}};
  }
  return out;
}

// "PORT", "HOST:PORT", "[V6]:PORT".
bool parseAddress(const std::string& address, std::string& host, int& port) {
  std::string portText = address;
  // A bare port stays on this host; reaching further must be asked for by naming a host.
  host = "127.0.0.1";
  if (!address.empty() && address[0] == '[') {
    // "[::1]:8080" has its bracket at 4: the host is the 3 characters from 1, "::1", and the port
    // starts at 6. The brackets keep the address's own colons apart from the port's.
    std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    portText = address.substr(close + 2);
  } else if (address.find(':') != std::string::npos) {
    std::size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    portText = address.substr(colon + 1);
    // ":8080" means loopback too, not every interface.
    if (host.empty()) host = "127.0.0.1";
  }
  // Digits only, so that signs, blanks and trailing text are refused and not half read by atoi.
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(portText.c_str());
  return port >= 0 && port <= 65535;
}

// Loopback addresses: 127.0.0.0/8, ::1 and the name localhost. A name is
// taken as reaching beyond, since it may resolve to anything.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Why binding failed, asked of the system with the same address.
std::string bindFailure(const std::string& host, int port) {
  // Called after the server has failed to bind, since that reports only success or failure. The
  // same bind is tried once more on a plain socket, to the first address found, and its errno
  // gives the reason.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return "not an address of this machine";
  }
  // Stands when not even a socket can be made for the address.
  std::string reason = "not an address of this machine";
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    // Lets the trial bind past old connections that are still winding down, which would otherwise
    // be reported as a port in use.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      reason = errno == EADDRINUSE ? "the port is in use" : std::strerror(errno);
    } else {
      // The trial succeeded where the server did not, so there is no errno to quote.
      reason = "refused by the system";
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

// "limit" and "offset" (`text`, "" when not given): digits only, from
// `least` to `most`.
bool pageNumber(const std::string& text, const char* name, std::size_t fallback, std::size_t least,
                std::size_t most, std::size_t& value, std::string& error) {
  // A number that was not given takes the fallback and is not checked against the range.
  value = fallback;
  if (text.empty()) return true;
  // Twelve digits fit well within 64 bits, so the conversion below cannot overflow.
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    error = std::string(name) + " must be a number";
    return false;
  }
  value = static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
  // The range is part of the message: a limit of 20000 gives "limit must be from 1 to 10000".
  if (value < least || value > most) {
    error = std::string(name) + " must be from " + std::to_string(least) + " to " +
            std::to_string(most);
    return false;
  }
  return true;
}

// One page copied out of the result set, owned jointly with the function that streams it, since
// that runs after tablePage has returned. Each row holds its values in the order of `keys`.
struct Page {
  std::string head;  // the answer's fields before its rows, as JSON text
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> rows;
};

}  // namespace

HttpApi::HttpApi(std::string token, bool english, std::string nodeName)
    : m_token(std::move(token)), m_english(english), m_nodeName(std::move(nodeName)) {}

// Fetches the table list anew at each call, so the answer follows the plug-in's current state. The
// name is compared byte for byte, hence in the data's encoding: the caller converts it first.
int HttpApi::tableState(const std::string& dataName) {
  const ManagementReply list = m_figures.management->call(1);
  const int name = list.column("table_name");
  const int status = list.column("table_status");
  for (const auto& row : list.rows) {
    // Both columns must exist and lie within this row; checking the larger index covers the two.
    if (name < 0 || status < 0 || static_cast<std::size_t>(std::max(name, status)) >= row.size())
      continue;
    if (row[static_cast<std::size_t>(name)] == dataName)
      return row[static_cast<std::size_t>(status)] == "0" ? 0 : 1;
  }
  return -1;
}

void HttpApi::tablePage(const httplib::Request& request, httplib::Response& response) {
  PageRequest page;
  // The first group of the route's pattern: the path after /api/tables/.
  page.name = request.matches[1];
  // Kept apart from the text, because "?where=" with nothing after it is still a condition given,
  // and reaches the query as "" and not as null.
  page.hasWhere = request.has_param("where");
  page.where = request.get_param_value("where");
  std::string error;
  auto field = [&request](const char* name) {
    return request.has_param(name) ? request.get_param_value(name) : std::string();
  };
  // Stops at the first bad number, so `error` tells of that one.
  if (!pageNumber(field("limit"), "limit", kDefaultPageRows, 1, kMaxPageRows, page.limit, error) ||
      !pageNumber(field("offset"), "offset", 0, 0, std::size_t{1} << 40, page.offset, error)) {
    sendError(response, 400, error);
    return;
  }
  tablePage(page, response);
}

// Looks the table up, queries it in a session of its own, copies one page, gives the set and the
// session back, and only then sets up the streaming. Nothing of the database is held while the
// client reads.
void HttpApi::tablePage(const PageRequest& asked, httplib::Response& response) {
  const TextCodec& codec = *m_figures.codec;
  const std::string& name = asked.name;
  const std::size_t limit = asked.limit, offset = asked.offset;
  const std::string table = codec.toData(name);
  // Asked before the query, so that an unknown table gets a plain 404. The state is used again
  // below to tell a bad condition from a back-end failure.
  const int state = tableState(table);
  if (state < 0) {
    sendError(response, 404, "table " + name + " is not cached");
    return;
  }
  const bool hasWhere = asked.hasWhere;
  const std::string where = codec.toData(asked.where);
  CountedCache* cache = m_figures.cache;
  // From here on each way out must close this session.
  const int32 session = cache->getUpdateSession();
  if (session < 0) {
    sendError(response, 503, "no local-database session");
    return;
  }
  // Taken before the query: reasonsSince then picks out what was logged from this point on, which
  // is where the plug-in explains a refusal.
  const std::uint64_t logged = m_figures.log->lastSequence();
  const auto started = std::chrono::steady_clock::now();
  // A null condition means none was given.
  IR4ResultSet* set = cache->Query(session, table.c_str(), "*", hasWhere ? where.c_str() : nullptr);
  if (set == nullptr) {
    cache->closeUpdateSession(session);
    const std::string reasons = m_figures.log->reasonsSince(logged);
    // The local copy refuses only the condition; a table served from the
    // back-end fails also when the back-end cannot answer.
    sendJson(response,
             json{{"error", "the query of " + name + " failed"},
                  {"reasons", reasons.empty() ? "the plug-in logged no reason" : reasons}},
             state == 0 ? 400 : 502);
    return;
  }
  auto page = std::make_shared<Page>();
  json columns = json::array();
  for (int32 i = 0; i < set->getColCount(); ++i) {
    const char* column = set->getColName(i);
    // Converted once here and used as the JSON key of that column in each row.
    page->keys.push_back(codec.fromData(column != nullptr ? column : ""));
    columns.push_back(page->keys.back());
  }
  // Only the page is copied: the set holds the table's read lock, which
  // must not wait on a slow client.
  std::size_t skipped = 0;
  // The offset is reached by stepping over rows, so a far page costs more than a near one. An
  // offset past the end leaves an empty page and no error.
  for (; skipped < offset && set->isEndOfSet() == 0; set->nextRow()) ++skipped;
  for (; page->rows.size() < limit && set->isEndOfSet() == 0; set->nextRow()) {
    std::vector<std::string> row;
    for (int32 i = 0; i < set->getColCount(); ++i) {
      const char* value = set->getStrByIndex(i);
      row.push_back(codec.fromData(value != nullptr ? value : ""));
    }
    page->rows.push_back(std::move(row));
  }
  // Rows remain when the loop stopped at the limit. With 2500 rows, offset 1000 and limit 1000,
  // rows 1000 to 1999 are copied, this is true and next_offset is 2000; the page from there has
  // 500 rows and ends the table. It must be asked before the set is released.
  const bool more = set->isEndOfSet() == 0;
  const bool backEnd = static_cast<IResultSetEx*>(set)->isBackEndSet() != 0;
  // The set goes before the session it was made in.
  set->Release();
  cache->closeUpdateSession(session);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  json head{{"function", "QueryTable"},
            {"table", name},
            {"result", 0},
            {"ms", ms},
            {"source", backEnd ? "back-end" : "local copy"},
            {"columns", columns},
            {"offset", offset},
            {"limit", limit},
            {"more", more}};
  // Present only when there is a next page, so a client can follow it until it is gone.
  if (more) head["next_offset"] = offset + page->rows.size();
  page->head = dump(head);
  page->head.pop_back();  // its closing brace: the rows follow
  // The head always has fields, so the comma is valid JSON. The streaming function closes both the
  // array and the object.
  page->head += ",\"rows\":[";
  // Written in slices, so that a large page is never one more whole copy.
  response.set_chunked_content_provider(
      "application/json; charset=utf-8", [page, next = std::size_t{0}, headSent = false](
                                             std::size_t, httplib::DataSink& sink) mutable {
        // Called again and again until done; `next` and `headSent` live in the function object and
        // carry the position from one call to the next.
        std::string slice;
        if (!headSent) {
          slice = page->head;
          headSent = true;
        }
        // At most 256 rows a call: 600 rows go out in three slices, ending at 256, 512 and 600.
        for (std::size_t end = std::min(next + 256, page->rows.size()); next < end; ++next) {
          json object = json::object();
          const auto& row = page->rows[next];
          for (std::size_t i = 0; i < row.size() && i < page->keys.size(); ++i) {
            object[page->keys[i]] = row[i];
          }
          // The comma goes before each row but the page's first, which also joins one slice to the
          // next.
          if (next > 0) slice += ',';
          slice += dump(object);
        }
        // An empty page gets here on its first call and sends head and ending together.
        if (next >= page->rows.size()) slice += "]}";
        // False ends the answer when the client can no longer be written to.
        if (!sink.write(slice.data(), slice.size())) return false;
        if (next >= page->rows.size()) sink.done();
        return true;
      });
}

// The thread works on this object's members, and destroying a std::thread that was not joined
// would end the process.
HttpApi::~HttpApi() { stop(); }

// Registers the handlers on the bound server. Runs once, before the listening thread starts, and
// needs m_figures filled, because some handlers copy its pointers here.
void HttpApi::routes() {
  httplib::Server& server = *m_server;
  // Bodies are small JSON objects; 64 KiB bounds what a request may make the server hold.
  server.set_payload_max_length(std::size_t{64} * 1024);
  // Every request is checked before any route runs.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        const std::string header = request.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // A missing header is an empty text and fails the comparison, so substr is only reached
        // when the prefix is there and its start lies within the text.
        const bool accepted = header.compare(0, prefix.size(), prefix) == 0 &&
                              sameToken(header.substr(prefix.size()), m_token);
        // Unhandled lets the routing go on; Handled, below, ends the request with the answer set
        // here.
        if (accepted) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer realm=\"qvmdb\"");
        if (request.method == "GET" && request.path == "/") {
          // The page asks for the token and sends it with each of its requests.
          response.set_content(kWebPage, "text/html; charset=utf-8");
        } else {
          response.set_content(dump(json{{"error", "a valid bearer token is needed"}}),
                               "application/json; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      });

  // Handlers outlive this function: they hold the objects by pointer.
  const TextCodec* codec = m_figures.codec;
  ManagementClient* management = m_figures.management;

  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kWebPage, "text/html; charset=utf-8");
  });
  server.Get("/api/node", [this](const httplib::Request&, httplib::Response& response) {
    sendJson(response, json{{"node", m_nodeName}});
  });
  server.Get("/api/functions",
             [codec, management](const httplib::Request&, httplib::Response& response) {
               // The management functions are called by number: 0 lists the functions, 1 the
               // tables, 2 queries, 3 and 4 reload one table or all, 5 and 6 do so through the
               // sync functions, 7 gives the ranges. The name beside it only labels the reply, so
               // the two must agree.
               sendJson(response, replyJson("GetFuncList", management->call(0), *codec));
             });
  server.Get("/api/tables",
             [codec, management](const httplib::Request&, httplib::Response& response) {
               sendJson(response, replyJson("GetTableList", management->call(1), *codec));
             });
  // The name may not hold a slash, so longer paths fall through to the 404.
  server.Get(R"(/api/tables/([^/]+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               tablePage(request, response);
             });
  server.Get("/api/ranges", [this](const httplib::Request&, httplib::Response& response) {
    // The ranges are the base of this answer; the notices, the link and the change capture are
    // added as further fields.
    json reply = replyJson("GetUpdateRange", m_figures.management->call(7), *m_figures.codec);
    const LinkFigures link = linkFigures(m_figures);
    json notices{{"sent", link.sent},
                 {"received", link.received},
                 {"failed", link.failed},
                 {"outbox", link.outbox}};
    reply["notices"] = notices;
    // Left out altogether when the transport is not NATS: its absence tells a client more than a
    // false "connected" would.
    if (link.nats) {
      reply["nats"] = json{{"connected", link.connected},
                           {"servers", link.servers},
                           {"last_error", link.lastError},
                           {"reconnections", link.reconnections}};
    }
    // The field appears only when there is at least one capture source.
    if (m_figures.capture != nullptr && !m_figures.capture->empty()) {
      json sources = json::array();
      for (const auto& source : m_figures.capture->figures()) {
        const qvrt::capture::CaptureFigures& f = source.second;
        sources.push_back(json{{"source", source.first},
                               {"reading", f.reading},
                               {"lag_bytes", f.lagBytes},
                               {"lag_seconds", f.lagSeconds},
                               {"retained_wal_bytes", f.retainedBytes},
                               {"retained_over_warning", f.retainedOverWarning},
                               {"transactions", f.transactions},
                               {"notices", f.notices},
                               {"slots_made", f.slotsMade},
                               {"faults", f.faults},
                               {"text", captureLine(source.first, f)}});
      }
      reply["capture"] = sources;
    }
    sendJson(response, reply);
  });

  // The reloads: one table when the body names one, else every table. The
  // handler copies the pointers: this maker is gone when a request comes.
  auto reload = [codec, management](bool announce) {
    // `announce` picks the sync functions over the plain reloads; the checks on the body are the
    // same for both.
    return [codec, management, announce](const httplib::Request& request,
                                         httplib::Response& response) {
      // An empty body counts as {} and so reloads everything. With exceptions turned off,
      // malformed JSON comes back as a discarded value.
      json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        sendError(response, 400, "the body must be a JSON object");
        return;
      }
      // Only a missing field means every table: a table_name of null is present, fails the text
      // check below and gets a 400, so a client's slip does not set off a full reload.
      if (!body.contains("table_name")) {
        const int32 id = announce ? 6 : 4;
        sendJson(response,
                 replyJson(announce ? "SyncMDB" : "UpDateMDB", management->call(id), *codec));
        return;
      }
      if (!body["table_name"].is_string() ||
          (body.contains("where") && !body["where"].is_string())) {
        sendError(response, 400, "table_name and where must be texts");
        return;
      }
      // The condition is passed even when none was given, as "".
      RequestFields fields{{"table_name", codec->toData(body["table_name"].get<std::string>())},
                           {"where", codec->toData(body.value("where", std::string()))}};
      const int32 id = announce ? 5 : 3;
      sendJson(response, replyJson(announce ? "SyncTable" : "UpDateTable",
                                   management->call(id, fields), *codec));
    };
  };
  server.Post("/api/reload", reload(false));
  server.Post("/api/sync", reload(true));

  server.Post(
      R"(/api/functions/([A-Za-z]+))",
      [this, codec, management](const httplib::Request& request, httplib::Response& response) {
        // The pattern takes letters only, and the name must then be known to the management
        // client.
        const std::string name = request.matches[1];
        const int32 id = management->functionId(name);
        if (id < 0) {
          sendError(response, 404, "no management function " + name);
          return;
        }
        json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
          sendError(response, 400, "the body must be a JSON object of text fields");
          return;
        }
        RequestFields fields;
        for (auto& item : body.items()) {
          // Numbers are refused as well, so a limit is written "100" in quotes. Nothing has run
          // yet when a field is refused.
          if (!item.value().is_string()) {
            sendError(response, 400, "field " + item.key() + " must be a text");
            return;
          }
          fields.emplace_back(item.key(), codec->toData(item.value().get<std::string>()));
        }
        // A table's rows come a page at a time, as from /api/tables/NAME:
        // the whole table in one reply would be copied whole, twice.
        if (id == 2) {
          PageRequest page;
          // Read from the body and not from `fields`: those are already in the data's encoding,
          // and tablePage converts the UTF-8 texts itself.
          page.name = body.value("table_name", std::string());
          page.hasWhere = body.contains("where");
          page.where = body.value("where", std::string());
          std::string error;
          if (page.name.empty()) {
            sendError(response, 400, "QueryTable needs table_name");
          } else if (!pageNumber(body.value("limit", std::string()), "limit", kDefaultPageRows, 1,
                                 kMaxPageRows, page.limit, error) ||
                     !pageNumber(body.value("offset", std::string()), "offset", 0, 0,
                                 std::size_t{1} << 40, page.offset, error)) {
            sendError(response, 400, error);
          } else {
            tablePage(page, response);
          }
          return;
        }
        sendJson(response, replyJson(name, management->call(id, fields), *codec));
      });

  server.Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) {
    std::uint64_t after = 0;
    if (request.has_param("after")) {
      // Text without digits counts as 0, the same as no "after" at all. A client sends the last
      // sequence it has seen to get what came later.
      after = std::strtoull(request.get_param_value("after").c_str(), nullptr, 10);
    }
    json lines = json::array();
    for (const auto& line : m_figures.log->recent(after, 100)) {
      lines.push_back(json{{"sequence", line.sequence},
                           {"number", line.number},
                           {"text", line.text},
                           {"english", m_english ? line.english : std::string()}});
    }
    sendJson(response, json{{"lines", lines}});
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(prometheusText(m_figures), "text/plain; version=0.0.4; charset=utf-8");
  });

  // Unknown paths, and failures a handler left without a body.
  server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
    // The server calls this for the handlers' own error answers too, and those must keep their
    // text. A streamed answer has no body but a provider, so both are looked at.
    if (!response.body.empty() || response.content_provider_) return;
    const std::string text = response.status == 404
                                 ? "no such path: " + request.path
                                 : "the request failed (" + std::to_string(response.status) + ")";
    response.set_content(dump(json{{"error", text}}), "application/json; charset=utf-8");
  });
}

// Makes the checks that need no socket first, then loads the certificate, then opens the port. A
// failure leaves m_server null, on which serve does nothing.
bool HttpApi::bind(const std::string& address, const HttpSecurity& security, std::string& error) {
  std::string host;
  int port = 0;
  if (!parseAddress(address, host, port)) {
    error = "not an address to serve on: \"" + address +
            "\" (PORT, HOST:PORT or [V6]:PORT, the port from 0 to 65535)";
    return false;
  }
  // True when just one of the two is given.
  if (security.certFile.empty() != security.keyFile.empty()) {
    error = "TLS needs both a certificate file and a key file";
    return false;
  }
  const bool tls = !security.certFile.empty();
  m_warning.clear();
  // Judged by the host as written, before a server exists, so a refused address is never opened.
  if (!tls && !isLoopback(host)) {
    if (!security.insecure) {
      error = "serving on " + host +
              " beyond loopback needs TLS: name a certificate and a key (<http cert_file=... "
              "key_file=...> or --http-cert FILE --http-key FILE), or allow plain HTTP with "
              "--http-insecure";
      return false;
    }
    m_warning = "http: warning: plain HTTP on " + host +
                " beyond loopback; the token and the data cross the network in clear";
  }
  m_server = std::make_unique<GuardedServer>();
  // The certificate comes before the port, so one that cannot be used leaves no port open.
  if (tls && !m_server->useTls(security.certFile, security.keyFile, error)) {
    m_server.reset();
    return false;
  }
  if (port == 0) {
    // Returns the port the system chose, which replaces the 0 in the URL below.
    port = m_server->bind_to_any_port(host);
    if (port < 0) {
      error = "cannot listen on " + host + " (not an address of this machine)";
      m_server.reset();
      return false;
    }
  } else if (!m_server->bind_to_port(host, port)) {
    error = "cannot listen on " + address + ": " + bindFailure(host, port);
    m_server.reset();
    return false;
  }
  const bool v6 = host.find(':') != std::string::npos;
  m_url = (tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
          std::to_string(port) + "/";
  return true;
}

void HttpApi::serve(NodeFigures figures) {
  // Does nothing without a successful bind, and a second call does not start a second thread.
  if (m_server == nullptr || m_thread.joinable()) return;
  // The figures must be in place before routes copies pointers from them, and both before the
  // thread can take a request.
  m_figures = std::move(figures);
  routes();
  m_thread = std::thread([this] {
    m_server->listen_after_bind();
    // Set however listening ended, at once included, so that stop does not wait for a server that
    // will never run.
    m_listenEnded = true;
  });
}

void HttpApi::stop() {
  // The server's stop does nothing before its thread has begun to listen,
  // which would then listen for ever: a stop right after the start waits
  // for that first.
  if (m_thread.joinable()) {
    while (!m_server->is_running() && !m_listenEnded) std::this_thread::yield();
  }
  // First stop, then join, then destroy: the thread is inside the server until it has been joined.
  // Afterwards both are gone, so a further call, such as the destructor's, finds nothing to do.
  if (m_server != nullptr) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  m_server.reset();
}
