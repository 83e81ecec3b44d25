// A pulse of any shape, from the frame's data text through opening to the message the face is sent:
// nothing crashes, and what is built fits its schema (the contract's checks, valid UTF-8, the text cut).
// Odd first bytes give the frame text as it is; even ones seal the rest as a real friend would, so
// that hostile plaintext reaches the kinds, poll bodies and share cards behind a box that opens.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/engine.h"
#include "internal/keys/primitives.h"
#include "pkg/nodeapi/wire.h"

namespace {

using quiv::dm::testutil::FakeREST;
using quiv::dm::testutil::NewPair;
using quiv::dm::testutil::Pair;

struct World {
  Pair me = NewPair('u'), peer = NewPair('p');
  std::shared_ptr<quiv::dm::Engine> engine;
  World() {
    if (sodium_init() < 0) std::abort();
    auto holder = quiv::dm::testutil::HolderWith(me.priv, 42);
    if (!holder) std::abort();
    auto rest = std::make_shared<FakeREST>();
    rest->keys["42"] = quiv::base::Base64StdEncode(me.pub);
    rest->keys["7"] = quiv::base::Base64StdEncode(peer.pub);
    quiv::dm::Config c;
    c.holder = holder;
    c.rest = rest;
    c.self = []() -> std::optional<quiv::dm::SelfInfo> { return quiv::dm::SelfInfo{"42", "Me"}; };
    c.emit = [](std::string_view, const std::string&) {};
    engine = quiv::dm::Engine::New(std::move(c));
    engine->KeyChanged();
  }
  // The peer's box of `text` to the user, as the frame carries it.
  std::pair<std::string, std::string> Seal(std::string_view text) const {
    std::string nonce(crypto_box_NONCEBYTES, '\0'), out(text.size() + crypto_box_MACBYTES, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(me.pub.data()),
                        reinterpret_cast<const unsigned char*>(peer.priv.data())) != 0)
      std::abort();
    return {quiv::base::Base64StdEncode(out), quiv::base::Base64StdEncode(nonce)};
  }
};

const char* const kTypes[] = {"text",  "poll", "gif",   "call",  "news_share", "entertainment_share",
                              "image", "file", "voice", "share", "system",     ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string frame;
  if (data[0] & 1) {
    frame = std::string(rest);
  } else {
    // The plaintext, then after a NUL the pulse metadata and reply data the frame names.
    std::string_view body = rest, meta;
    if (auto z = rest.find('\0'); z != std::string_view::npos) {
      body = rest.substr(0, z);
      meta = rest.substr(z + 1);
    }
    auto [content, iv] = w.Seal(body);
    nlohmann::json d = {{"messageId", 1000 + data[1]},
                        {"sender_id", "7"},
                        {"recipient_id", "42"},
                        {"message", content},
                        {"iv", iv},
                        {"encryption_version", 1},
                        {"is_encrypted", true},
                        {"sender_public_key", quiv::base::Base64StdEncode(w.peer.pub)},
                        {"message_type", kTypes[data[1] % std::size(kTypes)]},
                        {"timestamp", "2026-01-01T00:00:01Z"}};
    auto m = nlohmann::json::parse(meta, nullptr, false);
    if (!m.is_discarded()) d[(data[1] & 0x80) ? "reply_data" : "pulse_metadata"] = m;
    frame = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto pulse = quiv::socketlink::ParsePulse(frame, "dm", "42");
  if (!pulse) return 0;
  auto opened = w.engine->Open(quiv::base::Context(), *pulse);
  if (!opened) return 0;
  quiv::socketlink::Received r;
  r.pulse = *pulse;
  r.opened = *opened;
  auto msg = w.engine->MessageFromReceived(r);
  if (!msg) return 0;
  if (auto st = quiv::nodeapi::Check(*msg); !st) {
    std::fprintf(stderr, "built message out of contract: %s\n", st.error().Text().c_str());
    std::abort();
  }
  std::string out = quiv::nodeapi::Encode(*msg);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) std::abort();
  if (auto t = j.find("text");
      t != j.end() && t->is_string() && quiv::base::RuneCount(t->get<std::string>()) > 20000)
    std::abort();
  return 0;
}
