// The tool protocol server: one input line at a time from the line task, each tools/call on a worker
// of the server's own pool (at most kMaxWorkers at once; more wait their turn), every answer one whole
// line written under one lock.
#include <algorithm>
#include <chrono>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/handscore/handscore.h"

namespace quiv::handscore {

namespace {

// Deeper documents than any request needs are refused before the parser's recursion sees them.
constexpr int kMaxJsonDepth = 64;

// A fixed ASCII set, so the bytes of a multi-byte UTF-8 character never match, and the '\r' of a
// CRLF line end is trimmed too.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's buffer, not a copy; a line of blanks alone comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

Json ErrorObject(const ToolError& e) { return {{"code", e.code}, {"message", e.message}}; }

}  // namespace

Server::Server(std::shared_ptr<HandsOS> os, Emit emit, std::string home)
    : os_(std::move(os)), emit_(std::move(emit)), home_(std::move(home)) {}

// Tasks in the pool capture this and use os_, emit_ and both locks, so they must be finished
// before those members go.
Server::~Server() { pool_.Drain(); }

// Indent -1 keeps the output on one line, since newlines inside strings are escaped. Strict mode
// throws on a string that is not valid UTF-8, which becomes nullopt here.
std::optional<std::string> Server::Write(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Server::Send(const Json& message) {
  // Serialized before the lock is taken, so a large answer doesn't hold up the other writers. A
  // message that can't be serialized is dropped, and its request gets no answer.
  auto text = Write(message);
  if (!text) return;
  std::lock_guard lock(write_mu_);
  emit_(*text);
}

void Server::Reply(const Json& id, Json result) {
  Send({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void Server::Fail(const Json& id, int code, const char* message) {
  Send({{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// Everything but tools/call is answered before this returns. The size and depth checks come before
// the parse, and failures up to the object check carry a null id because none has been read yet.
void Server::Handle(std::string_view raw) {
  std::string_view line = Trim(raw);
  if (line.empty()) return;
  if (line.size() > kMaxLineBytes) return Fail(nullptr, -32600, "message too large");
  if (base::JsonDepth(line) > kMaxJsonDepth) return Fail(nullptr, -32700, "parse error");
  Json msg;
  try {
    msg = Json::parse(line);
  } catch (const Json::parse_error& e) {
    // A lone surrogate escape names no character: the line is not text, and is dropped like a line
    // that is not UTF-8.
    if (std::string_view(e.what()).find("surrogate") != std::string_view::npos) return;
    return Fail(nullptr, -32700, "parse error");
  }
  if (!msg.is_object()) return Fail(nullptr, -32700, "parse error");
  // Read before the version and method checks so that their errors can name the request. An
  // explicit "id": null counts as having an id and is answered.
  Json id = nullptr;
  auto id_it = msg.find("id");
  bool has_id = id_it != msg.end();
  if (has_id) id = *id_it;
  auto rpc = msg.find("jsonrpc");
  if (rpc == msg.end() || !rpc->is_string() || rpc->get_ref<const std::string&>() != "2.0")
    return Fail(id, -32600, "invalid request");
  auto method_it = msg.find("method");
  if (method_it == msg.end() || !method_it->is_string()) return Fail(id, -32600, "invalid request");
  // A well-formed message without an id is a notification: it gets no answer and has no effect,
  // even if it names tools/call or initialize.
  if (!has_id) return;
  const std::string method = method_it->get<std::string>();
  Json params = Json::object();
  // Params of another type, such as an array, count as empty; a tools/call then fails with -32602
  // for want of a name.
  if (auto p = msg.find("params"); p != msg.end() && p->is_object()) params = *p;

  if (method == "initialize") {
    // Only tools/call depends on this flag; ping and tools/list answer without it.
    initialized_ = true;
    return Reply(id, {{"protocolVersion", kProtocolVersion},
                      {"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"serverInfo", {{"name", kHelperName}, {"version", kHelperVersion}}}});
  }
  if (method == "ping") return Reply(id, Json::object());
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& row : ToolTable())
      tools.push_back({{"name", row.name},
                       {"title", row.title},
                       {"description", row.description},
                       {"inputSchema", row.schema}});
    return Reply(id, {{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    if (!initialized_) return Fail(id, -32002, "not initialized");
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) return Fail(id, -32602, "unknown tool");
    std::string name = name_it->get<std::string>();
    const auto& table = ToolTable();
    if (std::none_of(table.begin(), table.end(), [&](const ToolSpec& t) { return t.name == name; }))
      return Fail(id, -32602, "unknown tool");
    Json args = Json::object();
    if (auto a = params.find("arguments"); a != params.end() && a->is_object()) args = *a;
    {
      // Counted before the post, so Drain can't see zero while a call is still queued.
      std::lock_guard lock(mu_);
      ++inflight_;
    }
    // The task owns its id, name and arguments because Handle returns before it runs. Calls may
    // finish out of order, and the id pairs each answer with its request.
    pool_.Post([this, id = std::move(id), name = std::move(name), args = std::move(args)] {
      Reply(id, Call(name, args));
      // Taken after Reply, so mu_ is not held while the tool runs, and a zero count means the
      // answers have already been through Send.
      std::lock_guard lock(mu_);
      if (--inflight_ == 0) idle_cv_.notify_all();
    });
    return;
  }
  Fail(id, -32601, "method not found");
}

// Returns true at once when no call is in flight, and false if some are still running when the
// time is up.
bool Server::Drain(double seconds) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return inflight_ == 0; });
}

Json Server::Content(const Json& object, const std::optional<Image>& image, bool is_error) {
  Json content = Json::array();
  // The object travels as a JSON string inside the JSON answer, so {"a":1} is sent as "{\"a\":1}".
  // If it can't be serialized, "{}" takes its place and the request is still answered.
  content.push_back({{"type", "text"}, {"text", Write(object).value_or("{}")}});
  if (image)
    content.push_back(
        {{"type", "image"}, {"data", base::Base64StdEncode(image->data)}, {"mimeType", image->mime}});
  return {{"content", std::move(content)}, {"isError", is_error}};
}

// A tool's failure is returned as a normal result with isError true, not as a protocol error. Each
// branch validates first, so refused arguments never reach os_.
Json Server::Call(const std::string& name, const Json& args) {
  ToolResult out;
  try {
    auto run = [&]() -> ToolResult {
      if (name == "screen_look") {
        auto a = Validate::Look(args);
        if (!a) return tl::unexpected(a.error());
        return os_->Look(a->prefer, a->max_edge, Limits::kMaxTextBytes);
      }
      if (name == "ocr") {
        auto a = Validate::Ocr(args);
        if (!a) return tl::unexpected(a.error());
        return os_->Ocr(*a, Limits::kMaxTextBytes);
      }
      if (name == "clipboard_read") {
        auto a = Validate::ClipboardRead(args);
        if (!a) return tl::unexpected(a.error());
        return os_->ClipboardRead(*a);
      }
      if (name == "paste") {
        auto a = Validate::Paste(args);
        if (!a) return tl::unexpected(a.error());
        return os_->Paste(a->text, a->restore_after_ms);
      }
      if (name == "trash") {
        auto a = Validate::Trash(args, home_);
        if (!a) return tl::unexpected(a.error());
        return os_->Trash(*a);
      }
      if (name == "shortcuts_list") {
        auto a = Validate::None(args);
        if (!a) return tl::unexpected(a.error());
        return os_->ShortcutsList();
      }
      if (name == "shortcuts_run") {
        auto a = Validate::ShortcutsRun(args);
        if (!a) return tl::unexpected(a.error());
        return os_->ShortcutsRun(a->name, a->input, a->timeout_sec);
      }
      if (name == "permissions") {
        auto a = Validate::Permissions(args);
        if (!a) return tl::unexpected(a.error());
        return os_->Permissions(*a);
      }
      // Handle has already checked the name against ToolTable, so a call from there gets here only
      // if a table row has no branch above; a new tool needs both.
      return Refuse("unknown_tool", name);
    };
    out = run();
  } catch (const std::exception&) {
    // The exception's own text is not passed on to the client.
    out = Refuse("internal", "the helper could not finish that");
  }
  if (!out) return Content(ErrorObject(out.error()), std::nullopt, true);
  return Content(out->json, out->image, false);
}

}  // namespace quiv::handscore
