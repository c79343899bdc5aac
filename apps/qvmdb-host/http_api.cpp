#include "apps/qvmdb-host/http_api.h"

#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "apps/qvmdb-host/token_file.h"
#include "apps/qvmdb-host/web_page.h"

namespace {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response& response, const json& value, int status = 200) {
  response.status = status;
  response.set_content(dump(value), "application/json; charset=utf-8");
}

void sendError(httplib::Response& response, int status, const std::string& text) {
  sendJson(response, json{{"error", text}}, status);
}

// A reply as JSON: its columns, its rows as objects of UTF-8 texts, the
// English lines of the known texts among them, and the status fields when
// it is a status reply.
json replyJson(const std::string& function, const ManagementReply& reply, const TextCodec& codec,
               bool dataRows) {
  json out{{"function", function}, {"result", reply.result}, {"ms", reply.seconds * 1000.0}};
  json columns = json::array();
  for (const std::string& column : reply.columns) columns.push_back(codec.fromData(column));
  out["columns"] = columns;
  json rows = json::array();
  json english = json::array();
  for (const auto& row : reply.rows) {
    json object = json::object();
    json glosses = json::object();
    for (std::size_t i = 0; i < row.size() && i < reply.columns.size(); ++i) {
      const std::string key = codec.fromData(reply.columns[i]);
      if (dataRows) {
        object[key] = codec.fromData(row[i]);
      } else {
        DecodedText decoded = codec.decode(row[i].c_str());
        object[key] = decoded.text;
        if (!decoded.english.empty()) glosses[key] = decoded.english;
      }
    }
    rows.push_back(object);
    english.push_back(glosses);
  }
  out["rows"] = rows;
  out["english"] = english;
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
  host = "127.0.0.1";
  if (!address.empty() && address[0] == '[') {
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
    if (host.empty()) host = "127.0.0.1";
  }
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(portText.c_str());
  return port >= 0 && port <= 65535;
}

}  // namespace

HttpApi::HttpApi(NodeFigures figures, std::string token, bool english, std::string nodeName)
    : m_figures(figures),
      m_token(std::move(token)),
      m_english(english),
      m_nodeName(std::move(nodeName)) {}

HttpApi::~HttpApi() { stop(); }

void HttpApi::routes() {
  httplib::Server& server = *m_server;
  server.set_payload_max_length(std::size_t{64} * 1024);
  // Every request is checked before any route runs.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        const std::string header = request.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        const bool accepted = header.compare(0, prefix.size(), prefix) == 0 &&
                              sameToken(header.substr(prefix.size()), m_token);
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
               sendJson(response, replyJson("GetFuncList", management->call(0), *codec, false));
             });
  server.Get("/api/tables",
             [codec, management](const httplib::Request&, httplib::Response& response) {
               sendJson(response, replyJson("GetTableList", management->call(1), *codec, false));
             });
  server.Get(R"(/api/tables/([^/]+))", [codec, management](const httplib::Request& request,
                                                           httplib::Response& response) {
    RequestFields fields{{"table_name", codec->toData(request.matches[1])}};
    if (request.has_param("where")) {
      fields.emplace_back("where", codec->toData(request.get_param_value("where")));
    }
    sendJson(response, replyJson("QueryTable", management->call(2, fields), *codec, true));
  });
  server.Get("/api/ranges",
             [codec, management](const httplib::Request&, httplib::Response& response) {
               sendJson(response, replyJson("GetUpdateRange", management->call(7), *codec, false));
             });

  // The reloads: one table when the body names one, else every table. The
  // handler copies the pointers: this maker is gone when a request comes.
  auto reload = [codec, management](bool announce) {
    return [codec, management, announce](const httplib::Request& request,
                                         httplib::Response& response) {
      json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        sendError(response, 400, "the body must be a JSON object");
        return;
      }
      if (!body.contains("table_name")) {
        const int32 id = announce ? 6 : 4;
        sendJson(response, replyJson(announce ? "SyncMDB" : "UpDateMDB", management->call(id),
                                     *codec, false));
        return;
      }
      if (!body["table_name"].is_string() ||
          (body.contains("where") && !body["where"].is_string())) {
        sendError(response, 400, "table_name and where must be texts");
        return;
      }
      RequestFields fields{{"table_name", codec->toData(body["table_name"].get<std::string>())},
                           {"where", codec->toData(body.value("where", std::string()))}};
      const int32 id = announce ? 5 : 3;
      sendJson(response, replyJson(announce ? "SyncTable" : "UpDateTable",
                                   management->call(id, fields), *codec, false));
    };
  };
  server.Post("/api/reload", reload(false));
  server.Post("/api/sync", reload(true));

  server.Post(R"(/api/functions/([A-Za-z]+))",
              [codec, management](const httplib::Request& request, httplib::Response& response) {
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
                  if (!item.value().is_string()) {
                    sendError(response, 400, "field " + item.key() + " must be a text");
                    return;
                  }
                  fields.emplace_back(item.key(), codec->toData(item.value().get<std::string>()));
                }
                sendJson(response, replyJson(name, management->call(id, fields), *codec, id == 2));
              });

  server.Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) {
    std::uint64_t after = 0;
    if (request.has_param("after")) {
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
}

bool HttpApi::start(const std::string& address, std::string& error) {
  std::string host;
  int port = 0;
  if (!parseAddress(address, host, port)) {
    error = "not an address to serve on: \"" + address + "\" (PORT, HOST:PORT or [V6]:PORT)";
    return false;
  }
  m_server = std::make_unique<httplib::Server>();
  routes();
  if (port == 0) {
    port = m_server->bind_to_any_port(host);
    if (port < 0) {
      error = "cannot listen on " + host;
      return false;
    }
  } else if (!m_server->bind_to_port(host, port)) {
    error = "cannot listen on " + address + " (in use, or not an address of this machine)";
    return false;
  }
  const bool v6 = host.find(':') != std::string::npos;
  m_url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  return true;
}

void HttpApi::stop() {
  if (m_server != nullptr) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  m_server.reset();
}
