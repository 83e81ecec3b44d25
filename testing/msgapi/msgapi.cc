/*
 * Plays the model's side of a streaming messages API on a loopback port, with replies scripted by
 * the test. One thread accepts connections and gives each its own thread, which reads requests in
 * turn. A message request is answered from the conversation it carries, so no place in a script is
 * kept between requests. A test scripts steps under a marker word, lets the client run, then asks
 * which tool results and bodies came in. Scripts, records and the stop flag share one mutex, held
 * while an answer is built.
 */
#include "testing/msgapi/msgapi.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quiv::msgapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A step with an empty tool name is speech and one with a name is a tool call; Answer tells them
// apart by that alone.
Step Tool(std::string name, json input) { return Step{std::move(name), std::move(input), ""}; }
Step Say(std::string text) { return Step{"", nullptr, std::move(text)}; }

namespace {

// One server-sent event. The blank line ends it, and dump() escapes newlines inside strings, so
// the data stays on one line.
std::string Event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// The text of a block's content: a string, or the text blocks of an array.
std::string Flatten(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (b.is_object() && b.value("type", "") == "text") out += b.value("text", "");
  }
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Finds the word only where no word character touches it, so one marker can begin another: step-1
// is not found in step-12 or in step-1-b.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at == 0 || !IsWordChar(text[at - 1]);
    size_t end = at + word.size();
    bool after = end >= text.size() || !IsWordChar(text[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

struct Server::Impl {
  // Declared first so it is destroyed after the acceptor and the sockets, which depend on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Step>> scripts;
  std::vector<ToolResult> results;
  std::set<std::string> result_ids;
  std::vector<std::string> bodies;
  int main_requests = 0;
  uint64_t next_id = 0;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> threads;
  bool stopping = false;

  // What the model answers to one request body; under mu.
  std::string Answer(const json& req) {
    bool main = false;
    // A request that offers the Bash tool is taken as the main conversation. Others get a fixed
    // line and are left out of main_requests, though their tool results are still recorded.
    if (auto it = req.find("tools"); it != req.end() && it->is_array())
      for (const auto& t : *it) main = main || (t.is_object() && t.value("name", "") == "Bash");
    // Only the messages' objects count: a malformed body gets the answer of an empty one.
    json msgs = json::array();
    if (auto it = req.find("messages"); it != req.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_object()) msgs.push_back(m);
    // Tool names by call id, gathered from this request alone. A call has to stand before its
    // result, as it does in a conversation; a result whose call was not seen gets an empty name.
    std::map<std::string, std::string> tool_of;
    for (const auto& m : msgs) {
      const json content = m.value("content", json());
      if (!content.is_array()) continue;
      for (const auto& b : content) {
        if (!b.is_object()) continue;
        const std::string type = b.value("type", "");
        if (type == "tool_use") tool_of[b.value("id", "")] = b.value("name", "");
        // insert() tells whether the id is new, so a result that comes again as the conversation
        // is sent again is recorded once.
        if (type == "tool_result" && result_ids.insert(b.value("tool_use_id", "")).second) {
          const std::string id = b.value("tool_use_id", "");
          results.push_back(
              ToolResult{id, tool_of[id], Flatten(b.value("content", json())), b.value("is_error", false)});
        }
      }
    }
    std::vector<Step> steps;
    if (main) {
      ++main_requests;
      // The turn's prompt: the last user message that carries text of the person's (not only the
      // agent's reminders) and answers no tool; the step is how many answers of the model follow it.
      size_t prompt_at = msgs.size();
      std::string prompt;
      for (size_t i = msgs.size(); i-- > 0;) {
        const json& m = msgs[i];
        if (m.value("role", "") != "user") continue;
        const json content = m.value("content", json());
        std::string text;
        bool answers = false;
        if (content.is_string()) text = content.get<std::string>();
        if (content.is_array()) {
          for (const auto& b : content) {
            if (!b.is_object()) continue;
            if (b.value("type", "") == "tool_result") answers = true;
            // The newline keeps the last word of one block from joining the first of the next,
            // which would hide a marker from HasWord.
            if (b.value("type", "") == "text" && b.value("text", "").rfind("<system-reminder>", 0) != 0)
              text += b.value("text", "") + "\n";
          }
        }
        if (answers || text.empty()) continue;
        prompt_at = i;
        prompt = text;
        break;
      }
      size_t step = 0;
      // A prompt, an assistant message and a tool result give step 1, so script[1] is next. When
      // no prompt was found, prompt_at is the size and nothing is counted.
      for (size_t i = prompt_at + 1; i < msgs.size(); ++i) step += msgs[i].value("role", "") == "assistant";
      // The map is sorted, so of several markers in one prompt the first in that order wins. The
      // search stops there even when its script has run out, and the turn then ends with "Done.".
      for (const auto& [marker, script] : scripts) {
        if (!HasWord(prompt, marker)) continue;
        if (step < script.size()) steps.push_back(script[step]);
        break;
      }
      if (steps.empty()) steps.push_back(Say("Done."));
    } else {
      steps.push_back(Say("Scripted work"));
    }
    const Step& s = steps.front();
    const std::string model = req.value("model", "claude-stand-in");
    std::string out = Event("message_start", {{"type", "message_start"},
                                              {"message",
                                               {{"id", "msg_standin_" + std::to_string(++next_id)},
                                                {"type", "message"},
                                                {"role", "assistant"},
                                                {"model", model},
                                                {"content", json::array()},
                                                {"stop_reason", nullptr},
                                                {"stop_sequence", nullptr},
                                                {"usage", {{"input_tokens", 20}, {"output_tokens", 1}}}}}});
    if (s.tool.empty()) {
      out += Event("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
      out += Event("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", s.text}}}});
    } else {
      out += Event("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block",
                                            {{"type", "tool_use"},
                                             {"id", "toolu_standin_" + std::to_string(++next_id)},
                                             {"name", s.tool},
                                             {"input", json::object()}}}});
      // The input in two pieces, as the real API streams it.
      const std::string input = s.input.dump();
      const size_t half = input.size() / 2;
      for (const std::string& piece : {input.substr(0, half), input.substr(half)}) {
        out += Event("content_block_delta",
                     {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
      }
    }
    out += Event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    // tool_use asks the client to run the tool and send the conversation back with the result,
    // which brings the script's next step; end_turn closes the turn.
    out += Event(
        "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", s.tool.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", 12}}}});
    out += Event("message_stop", {{"type", "message_stop"}});
    return out;
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    Exchange(*sock);
    // The end of the exchange is the end of the connection (the list keeps the socket itself).
    beast::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void Exchange(tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB in place of Beast's default of 1 MiB for requests, as a long conversation is sent
      // whole each time.
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.result(http::status::ok);
      {
        std::lock_guard<std::mutex> l(mu);
        // Kept before any check, so Saw also finds text in bodies that are refused.
        bodies.push_back(req.body());
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so
        // ends in the 404 below.
        json body = json::parse(req.body(), nullptr, false);
        if (req.method() != http::verb::post || !body.is_object()) {
          res.result(http::status::not_found);
          res.set(http::field::content_type, "application/json");
          res.body() = R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})";
        } else if (path == "/v1/messages/count_tokens") {
          res.set(http::field::content_type, "application/json");
          res.body() = R"({"input_tokens":20})";
        } else if (path == "/v1/messages") {
          res.set(http::field::content_type, "text/event-stream");
          res.set(http::field::cache_control, "no-cache");
          // Answer gives the message this same number, because the mutex is held until it has
          // taken it.
          res.set("request-id", "req_standin_" + std::to_string(next_id + 1));
          // A member of another type than the API's is a bad request, not the end of the test.
          try {
            // When Answer throws, the body is not assigned, and the status and content type set
            // above are replaced below.
            res.body() = Answer(body);
          } catch (const json::exception& e) {
            res.result(http::status::bad_request);
            res.set(http::field::content_type, "application/json");
            res.body() =
                json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", e.what()}}}}
                    .dump();
          }
        } else {
          res.result(http::status::not_found);
          res.set(http::field::content_type, "application/json");
          res.body() = R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})";
        }
      }
      // Sets the length from the finished body: the events go out together as one response, not
      // one by one as they are made.
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard<std::mutex> l(mu);
      if (ec || stopping) return;
      conns.push_back(sock);
      threads.emplace_back([this, sock] { Serve(sock); });
    }
  }
};

base::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s->impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) s->impl_->acceptor.bind(ep, ec);
  if (!ec) s->impl_->acceptor.listen(64, ec);
  if (ec) return base::Fail("msgapi: listen: " + ec.message());
  // The thread holds the Impl, not the Server: the Impl stays at one heap address however the
  // owning pointer is passed on.
  Impl* impl = s->impl_.get();
  impl->accept_thread = std::thread([impl] { impl->Accept(); });
  return s;
}

Server::~Server() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) {
      beast::error_code ec;
      c->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  beast::error_code ec;
  // A blocking accept wakes on a connection of our own.
  {
    // Needs the acceptor still open, since Port() reads the number from it; the close therefore
    // comes later.
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  // The accept thread alone adds to this list and has ended by now. The mutex stays free, as a
  // handler may need it to finish.
  for (auto& t : impl_->threads) t.join();
}

int Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

// Replaces any steps already under the marker. A request that comes later picks its step from the
// new list by the same count.
void Server::Script(const std::string& marker, std::vector<Step> steps) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->scripts[marker] = std::move(steps);
}

std::vector<ToolResult> Server::Results() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->results;
}

std::vector<ToolResult> Server::ResultsOf(const std::string& tool) const {
  std::vector<ToolResult> out;
  // Results() returns a copy made under the mutex, so the filter runs without it; holding it here
  // too would lock it twice.
  for (auto& r : Results())
    if (r.tool == tool) out.push_back(r);
  return out;
}

// Searches the raw JSON, so text with quotes or newlines has to be given in its escaped form.
bool Server::Saw(const std::string& needle) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  for (const auto& b : impl_->bodies)
    if (b.find(needle) != std::string::npos) return true;
  return false;
}

int Server::MainRequests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->main_requests;
}

}  // namespace quiv::msgapi
