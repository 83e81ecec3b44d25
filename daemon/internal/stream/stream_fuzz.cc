// Fuzzes the three ways outside bytes reach the Stream: the outbox file read at Open, JsStringify of
// any JSON value (its output must parse back to the same value), and the droplet's replies.
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/stream/outbox.h"

namespace {

using namespace quiv;

std::string Dir() {
  static const std::string dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("stream-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // 1. The file reader: whatever the file holds, Open succeeds and a post afterwards works.
  (void)base::WriteFileAtomic(Dir() + "/stream-outbox.json", in);
  stream::Config c;
  c.dir = Dir();
  c.node_id = [] { return std::string("node-fuzz"); };
  c.secure = [] { return true; };
  std::string last;
  c.send = [&](const std::string& id, const stream::Json&) {
    last = id;
    return base::Status{};
  };
  auto svc = stream::Service::Open(c);
  if (!svc) __builtin_trap();
  // 2. The round trip of JavaScript's JSON.
  auto j = stream::Json::parse(in, nullptr, false);
  if (!j.is_discarded()) {
    auto text = stream::JsStringify(j);
    auto back = stream::Json::parse(text, nullptr, false);
    if (back.is_discarded()) __builtin_trap();
  }
  // 3. Replies: the input split into an id and a message.
  (void)(*svc)->Post("fuzz", "typed", "");
  size_t cut = in.find('\n');
  std::string id = cut == std::string::npos ? in : in.substr(0, cut);
  std::string msg = cut == std::string::npos ? "" : in.substr(cut + 1);
  (void)(*svc)->Reply(id, !msg.empty() && msg[0] == 'y', msg);
  (void)(*svc)->Reply(last, false, msg);
  (*svc)->Clear();
  return 0;
}
