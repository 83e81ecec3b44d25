// Package-private: the test cloud's own logic that its network side asks for every request (the plan
// of scripted answers, the routes, the socket handlers and the request log). No network stack here,
// so that the files which include this stay cheap.
#pragma once

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/cloud/certs.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What a session does with one request.
struct Plan {
  std::uint64_t seq = 0;
  std::chrono::milliseconds delay{0};
  Scripted::Cut cut = Scripted::Cut::kNone;
  std::optional<HttpResponse> response;  // none: ask the route after the delay
};

class Core {
 public:
  static bool IsSocketService(std::string_view s) {
    return s == "companion" || s == "social" || s == "relay";
  }

  // A log entry for the request, with every token replaced.
  LogEntry MakeEntry(const HttpRequest& req);
  std::uint64_t Append(LogEntry e);
  void NoteStatus(std::uint64_t seq, int status);
  // Logs the request and finds the scripted answer that takes it, if any.
  Plan PlanFor(const HttpRequest& req);
  // The route's own answer (404 when no route takes the request).
  HttpResponse RouteAnswer(const HttpRequest& req);
  std::optional<WsHandler> SocketFor(const HttpRequest& req);
  std::uint64_t NextPeer();

  void Script(std::string service, std::string method, std::string path, Scripted answer);
  void ClearScripts();
  void Route(std::string service, std::string method, std::string path, Handler handler);
  void Websocket(std::string service, std::string path, WsHandler handler);
  std::vector<LogEntry> Log() const;
  std::vector<LogEntry> Requests(std::string_view service, std::string_view path,
                                 std::string_view method) const;
  void ClearLog();
  void Reset();

  Config config;
  State state;
  TestPki pki;

 private:
  struct ScriptSlot {
    std::string service, method, path;
    Scripted answer;
    int used = 0;
  };
  struct RouteSlot {
    std::string service, method, path;
    Handler handler;
  };
  struct WsSlot {
    std::string service, path;
    WsHandler handler;
  };

  mutable std::mutex mu_;  // guards what follows
  std::vector<ScriptSlot> scripts_;
  std::vector<RouteSlot> routes_;
  std::vector<WsSlot> sockets_;
  std::vector<LogEntry> log_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_peer_ = 1;
};

}  // namespace quiv::testcloud
