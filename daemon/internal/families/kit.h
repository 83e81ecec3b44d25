// What the daemon's entry hands every family's setup: the services made before the families, the
// readings and addresses the entry chose (the test build's among them: only the entry is compiled
// apart for it), and what the families set up so far made for the ones after them. A setup reads what
// it needs, fills in what it makes and pushes what undoes it on the entry's stop stack; the entry's
// Families step calls the setups in one written order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/avatars/policy.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/keys/holder.h"
#include "internal/logring/ring.h"
#include "internal/media/links.h"
#include "internal/pictures/pictures.h"
#include "internal/talk/local.h"
#include "internal/talk/models.h"
#include "internal/talk/talk.h"

namespace quiv::core {
class Node;
class LinkProxy;
}  // namespace quiv::core
namespace quiv::clock {
class Clock;
class Executor;
}  // namespace quiv::clock
namespace quiv::store {
class Store;
}
namespace quiv::audio {
class Player;
}
namespace quiv::apivell {
class Client;
}
namespace quiv::session {
class Memory;
}
namespace quiv::auth {
class Service;
}
namespace quiv::keystore {
class Vault;
}
namespace quiv::handoff {
class Service;
}
namespace quiv::acthand {
class FileOpener;
}
namespace quiv::pixcache {
class Cache;
}
namespace quiv::browserhand {
struct ControllerConfig;
}
namespace quiv::secrets {
class Store;
}
namespace quiv::workbench {
class Manager;
class Machine;
}  // namespace quiv::workbench

namespace quiv::socketlink {
struct Frame;
class Sink;
}  // namespace quiv::socketlink

namespace quiv::families {

class KeyFamily;
class DropletFamily;
class HandsFamily;
class DMFamily;
class ConsentSetup;
class RestProxyFamily;
class CallsSlot;
class VoiceFamily;
class StreamFamily;
class PhoneLine;
class MemoryFamily;

struct Kit {
  // ---- made before the families ----
  std::shared_ptr<core::Node> node;
  std::shared_ptr<clock::Clock> clock;
  // The clock the test rig can move (the Node's simulated one) in the test build; the clock otherwise.
  std::shared_ptr<clock::Clock> rig_clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::RingLogger> log;
  std::shared_ptr<store::Store> settings;
  std::string config_dir, cache_dir, socket_dir, token_file;
  std::string token;  // the socket's token
  std::string api_url;
  std::shared_ptr<apivell::Client> api;
  std::shared_ptr<session::Memory> memory;
  std::shared_ptr<auth::Service> signin;
  std::shared_ptr<keys::MemoryHolder> key_holder;
  std::shared_ptr<keystore::Vault> key_vault;
  std::shared_ptr<handoff::Service> handoff;
  std::shared_ptr<secrets::Store> secrets;  // the session's secret store
  std::shared_ptr<acthand::FileOpener> opener;
  std::shared_ptr<core::LinkProxy> links;
  std::shared_ptr<pixcache::Cache> picture_cache;  // none while it is switched off
  // Sends an event (its data the contract's JSON) to the one local client with that id; false when
  // that client is not attached.
  std::function<bool(std::uint64_t client, std::string_view event, std::string json)> emit_to;
  // Pushes an action on the entry's stop stack (the last pushed runs first).
  std::function<void(std::function<void()>)> on_stop;

  // ---- what the entry chose ----
  bool test_build = false;  // the test rig's methods are served (diag.sim)
  std::function<std::optional<bool>()> screen_locked, display_asleep;
  std::string droplet_override;  // the test build's --droplet-url
  std::string cloud_companion;   // the cloud Companion (wss), empty: none
  std::string social_url;        // the social link's address
  std::string livekit_origin;    // the test build's --rig-livekit; empty: the built-in media origin
  std::shared_ptr<browserhand::ControllerConfig> browser;  // none: no browser hand
  std::string quivctl;                                     // beside the daemon; empty when missing
  std::string wb_tmux, wb_claude_bin;                      // the workbench's programs; empty: the system's
  int wb_shell_breaker_ms = 0;  // the test build's bound for a shell hook's report; 0: the shell's own
  // The phone link's relay: a fixed address (the test build's --wb-relay-url), or the resolver of the
  // account's node host; plain ws to loopback only in the test build.
  std::string wb_relay_url;
  std::function<std::string(const base::Context&)> wb_resolve;
  bool wb_allow_plain_loopback = false;
  pictures::Hosts picture_hosts = pictures::DefaultHosts();
  std::optional<media::Hosts> media_hosts;         // none: the deployment's
  std::optional<avatars::PhotoHosts> photo_hosts;  // none: the deployment's
  // Voice: the speech models (the table, where they are published, the client that fetches them),
  // the on-device engine's opener and whether it can run here, and the capture instead of the
  // shell's microphone (the test build's ALSA device; none: the shell's).
  std::vector<talk::ModelSpec> model_specs;
  std::string models_bundled_dir;                   // the installation's models; empty: none
  std::string models_url;                           // empty: downloads fail "bad model url"
  std::shared_ptr<egress::HttpClient> models_http;  // none: the store's own
  talk::Local::Opener open_local;                   // absent: no on-device engine
  std::function<bool()> local_available;
  std::shared_ptr<talk::Capture> voice_capture;
  std::string wake_dir;  // the wake model folder; "": none found
  // Where replies are read aloud (the default output device); none: nothing is played.
  std::shared_ptr<audio::Player> speaker_out;

  // ---- made by the families, for the ones after them ----
  std::weak_ptr<KeyFamily> keys;
  std::function<void(const std::string& reason)> wipe_key;   // the key wipe a link orders
  std::function<std::string(const std::string& link)> mint;  // the pictures engine's refs
  std::shared_ptr<pictures::Engine> pictures;                // none: no pictures engine
  std::shared_ptr<DropletFamily> companion;
  std::shared_ptr<HandsFamily> hands;
  std::shared_ptr<DMFamily> dm;
  std::shared_ptr<StreamFamily> stream;   // the Stream outbox; the direct messages mirror into it
  std::shared_ptr<RestProxyFamily> rest;  // the proxy, for the daemon's own rows
  // The social link's call hooks, set by the calls family before the direct messages build the link,
  // and the slot the calls engine is stored in once it exists.
  std::function<base::Status(const socketlink::Frame&)> call_guard;
  std::function<bool()> call_hold_open;
  std::function<std::shared_ptr<socketlink::Sink>(std::shared_ptr<socketlink::Sink>)> call_sink;
  std::shared_ptr<CallsSlot> calls_slot;
  // The workbench consent's slot, made before the hands and the workbench: the hands' "all" pause
  // reaches the workbench through it, and the workbench room builds the consent in it over its
  // manager and machine.
  std::function<void(const std::string& reason)> pause_workbench;
  std::shared_ptr<ConsentSetup> consent_slot;
  std::shared_ptr<VoiceFamily> voice;
  // The phone link line as watch live reads it, asked at every use; unset until the line exists.
  std::function<std::shared_ptr<PhoneLine>()> phone_line;
  std::shared_ptr<MemoryFamily> memory_edits;  // the Memory edit queue, started with the links
};

}  // namespace quiv::families
