// A small daemon stand-in that speaks the local API's frames over a real Unix socket, answering each
// request as a test scripts it. Clients are tested against it where the real daemon does not yet
// serve what they call, and where a test needs answers the real daemon would never give (a slow
// reply, a malformed line, a refused hello).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::testing {

// What the server does with one request.
struct Reply {
  std::vector<std::string> lines_before;  // raw lines sent before the reply (events, junk)
  std::optional<nlohmann::json> result;   // the result, or
  int64_t error_code = 0;                 // an error (code != 0) with message and data (a Problem)
  std::string error_message;
  std::optional<nlohmann::json> error_data;
  std::string raw_id;                    // answer with this raw id instead of the request's
  bool no_reply = false;                 // send nothing back
  bool close = false;                    // close the connection after the lines above
  int delay_ms = 0;                      // wait before answering
  std::vector<std::string> lines_after;  // raw lines sent after the reply

  static Reply Result(nlohmann::json r) {
    Reply x;
    x.result = std::move(r);
    return x;
  }
  static Reply Refuse(std::string reason, std::string message = "refused", nlohmann::json args = nullptr);
};

struct Received {
  std::string method;
  nlohmann::json params;
  std::string raw_line;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // Listens on <dir>/node.sock and writes <dir>/node.token with `token`. The hello is answered by
  // the handler too (method "hello"); DefaultHello gives a plausible result.
  ScriptedServer(std::string dir, std::string token, Handler handler);
  ~ScriptedServer();

  const std::string& SocketPath() const { return socket_path_; }
  std::vector<Received> Log() const;
  // Sends a raw line to every open connection.
  void Broadcast(const std::string& line);

  static nlohmann::json DefaultHello();
  static std::string EventLine(const std::string& name, int64_t seq, const nlohmann::json& data);

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string dir_, socket_path_, token_;
  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<Received> log_;
};

}  // namespace quiv::testing
