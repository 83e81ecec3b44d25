// Room change data of any shape, through a live room engine that holds a room key and a few of the
// room's messages: nothing crashes, and every held message and every event stays inside the
// contract. The first byte picks the change kind; odd second bytes give the data text as it is,
// even ones build the data with the rest as its fields and an edit sealed under the held key, so
// hostile plaintext and emoji reach the engine behind a box that opens.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"
#include "pkg/nodeapi/wire.h"

namespace {

using namespace quiv;

const char* const kKinds[] = {"pulse_edited",    "pulse_deleted", "reactionAdded",
                              "reactionRemoved", "pollUpdated",   "typing"};
const char* const kIDs[] = {"100", "101", "102", "999", "", "abc"};

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

struct World {
  std::string room_key = std::string(32, 'k');
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<channels::testutil::FakeREST> rest = std::make_shared<channels::testutil::FakeREST>();
  std::shared_ptr<channels::Engine> engine;

  World() {
    auto user = dm::testutil::NewPair('u');
    auto holder = dm::testutil::HolderWith(user.priv, 42);
    if (!holder) std::abort();
    channels::testutil::KeyMember member;
    rest->SetWrap("5", member.WrapOf(room_key, 1, user.pub));
    channels::Config c;
    c.clock = std::make_shared<clock::ManualClock>();
    c.executor = exec;
    c.holder = holder;
    c.rest = rest;
    c.self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
    c.emit = [](std::string_view name, const std::string& data) {
      if (!nlohmann::json::accept(data)) Fail("event not JSON", std::string(name));
    };
    engine = channels::Engine::New(std::move(c));
    engine->KeyChanged();
    if (!engine->FetchWrap(base::Context(), "5", true, std::chrono::seconds(0))) std::abort();
  }

  // The room's three messages as they start each run: text, one's own with reactions, a poll.
  void Reset() {
    for (int i = 0; i < 3; ++i) {
      nodeapi::ChatMessage m;
      m.scope = "channel";
      m.message_id = kIDs[i];
      m.thread_id = "5";
      m.at = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
      m.kind = i == 2 ? "poll" : "text";
      m.status = "sent";
      m.decrypt = "ok";
      m.from.atom_id = i == 1 ? "42" : "7";
      m.from_me = i == 1;
      if (i == 2) {
        nodeapi::ChatPoll p;
        p.question = "q";
        p.options = {{"0", "a", 1, false}, {"1", "b", 0, false}};
        m.poll = p;
      } else {
        m.text = "words";
      }
      if (i == 1) m.reactions = {{"👍", 1, true}};
      engine->PutIn(false, m);
    }
  }

  std::pair<std::string, std::string> Seal(std::string_view text) {
    return channels::testutil::SealRoom(std::string(text), room_key);
  }
};

// Splits at NUL bytes into at most n fields.
std::vector<std::string_view> Fields(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto z = s.find('\0');
    if (z == std::string_view::npos) break;
    out.push_back(s.substr(0, z));
    s.remove_prefix(z + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size < 2) return 0;
  w.Reset();
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  socketlink::Change change;
  change.kind = kKinds[data[0] % std::size(kKinds)];
  if (data[1] & 1) {
    change.data = std::string(rest);
  } else {
    // emoji, new plaintext, channel id, user id
    auto f = Fields(rest, 4);
    nlohmann::json d;
    d[(data[1] & 2) ? "messageId" : "message_id"] = kIDs[(data[1] >> 2) % std::size(kIDs)];
    d["emoji"] = std::string(f[0]);
    if (f.size() > 1) {
      auto [content, iv] = w.Seal(f[1]);
      d["new_content"] = content;
      d["iv"] = iv;
      d["encryption_version"] = (data[1] & 0x40) ? 2 : 1;
    }
    if (f.size() > 2) d["channel_id"] = std::string(f[2]);
    d["userId"] = f.size() > 3 ? std::string(f[3]) : std::string("42");
    change.data = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  w.engine->Changed(change);
  w.exec->RunUntilIdle();
  for (const char* id : {"100", "101", "102"}) {
    auto held = w.engine->Find(id);
    if (!held) continue;
    if (auto st = nodeapi::Check(held->second); !st) Fail("held message out of contract", st.error().Text());
    for (const auto& r : held->second.reactions)
      if (r.count <= 0) Fail("a reaction counted below one", r.emoji);
  }
  return 0;
}
