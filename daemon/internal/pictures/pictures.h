// The pictures engine: links in the Companion's answer cards and in stories become opaque picture
// refs ("p" + class letter + "_" + 20 hex digits); the front end asks for a ref by size with
// picture.get and only ever receives pictures we fetched from the link's exact host, decoded and
// re-encoded ourselves. No link, ref-to-link pair or picture byte enters a log line.
//
// One lock guards all state; classification, the key checks and the disk cache run outside it.
// Fetches run on the injected executor, at most four at once; the engine starts no thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "internal/avatars/photo.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/egress/egress.h"

namespace quiv::keys {
class Holder;
}
namespace quiv::logring {
class Logger;
}
namespace quiv::pixcache {
class Cache;
}

namespace quiv::pictures {

inline const base::Error kErrOffline = base::Error::Sentinel("pictures: offline");
inline const base::Error kErrRefused = base::Error::Sentinel("pictures: refused");

struct Class {
  char letter = 0;
  std::string_view name;
  bool third = false;      // from a third-party service: only while outside pictures are allowed
  bool key_gated = false;  // only while the account key is unlocked; forgotten when it changes
  int64_t budget = 0;      // bytes of processed pictures kept in memory
  size_t links = 0;        // refs remembered at most
};

// The outside hosts, compared in lower case.
struct Hosts {
  std::string movie_images;              // the movie database's image host
  std::string video_thumbs;              // the video service's thumbnail host
  std::string object_storage;            // the object-storage host
  std::string bucket;                    // the account's storage bucket on it
  std::vector<std::string> story_hosts;  // known picture hosts that stories may name
};
// The release build's hosts.
Hosts DefaultHosts();

// One HTTP exchange; the default sends through egress and follows no redirect.
using Transport = std::function<base::Result<egress::Response>(const base::Context&, const egress::Request&)>;
// Picture processing under the fetch's scope (it stops when that ends): the fetched bytes, the
// longest side and the byte cap of the encoded result.
using Process = std::function<tl::expected<avatars::Photo, std::string>(
    const base::Context&, std::span<const uint8_t>, int, size_t)>;

// Wraps a processor so that it sees only bytes whose header reads as a picture of 1 to 4,194,304
// pixels (PNG, JPEG, GIF or WebP).
Process WithHeaderCheck(Process inner);

struct Config {
  std::shared_ptr<logring::Logger> log;
  std::function<std::shared_ptr<keys::Holder>()> holder;
  std::string api_base;
  std::string news_host;
  std::function<bool()> outside;
  std::function<bool()> signed_in;
  std::function<std::string()> atom;
  Transport transport;
  Process process;  // required
  std::shared_ptr<pixcache::Cache> disk;
  Hosts hosts = DefaultHosts();
  std::shared_ptr<clock::Clock> clock;        // the system clock when null
  std::shared_ptr<clock::Executor> executor;  // the default executor when null
};

struct Picture {
  std::string ref, mime, data;  // data in standard Base64
  int width = 0, height = 0;
};

struct Classified {
  char letter = 0;
  std::string link;  // what to fetch
  std::string key;   // the class's identity of the link
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static base::Result<std::shared_ptr<Engine>> New(Config cfg);
  ~Engine();

  // The ref for a link, or empty text (no class, a third-party link while outside pictures are
  // off, a failing random source).
  std::string Mint(std::string_view link);
  // The picture.get method: rpc errors as values.
  base::Result<Picture> Get(const base::Context& ctx, std::string_view ref, std::string_view size);
  // Wipes every class (sign-in, sign-out).
  void Reset();
  // After a settings change that carried the outside-pictures field.
  void SettingsChanged();
  // Rewrites a story answer so that it carries no picture link.
  base::Result<std::string> Walk(std::string_view json);

  std::optional<Classified> Classify(std::string_view link) const;
  static const std::vector<Class>& Classes();

 private:
  struct PicEntry {
    std::string key;
    avatars::Photo ph;
  };
  struct PicCache {
    std::list<PicEntry> lru;
    std::map<std::string, std::list<PicEntry>::iterator, std::less<>> by_key;
    int64_t bytes = 0;
  };
  struct RegEntry {
    std::string ref, link, key;
  };
  struct Registry {
    std::list<RegEntry> lru;
    std::map<std::string, std::list<RegEntry>::iterator, std::less<>> by_ref, by_link;
  };
  struct ClassState {
    uint64_t epoch = 0;
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
  };
  struct Flight;
  struct DiskJob {
    bool on = false;
    char cls = 0;
    std::string key, size;
  };
  struct Task;

  explicit Engine(Config cfg);
  const Class* ClassOf(char letter) const;
  bool OutsideAllowed() const;
  std::optional<base::Error> KeyErr() const;
  std::string AtomID() const;
  ClassState& StateLocked(char letter);
  void DropPicsLocked(char letter, const std::string& ref);
  void WipeClassLocked(char letter);
  void SyncKeyLocked();
  void PutLocked(char letter, const std::string& key, avatars::Photo ph);
  std::string MintKeyLocked(const Classified& c);
  void Run(std::shared_ptr<Task> task);
  base::Result<avatars::Photo> Load(const base::Context& ctx, const std::string& link, int side, size_t cap);
  base::Result<std::string> Fetch(const base::Context& ctx, const std::string& link);
  std::string MintForStory(std::string_view link);
  friend class Walker;

  Config cfg_;
  std::optional<egress::Url> api_base_;
  std::string news_host_;
  std::shared_ptr<egress::HttpClient> client_;

  mutable std::mutex mu_;
  std::map<char, ClassState> st_;
  std::map<char, Registry> reg_;
  std::map<char, PicCache> pics_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::map<std::string, clock::Time, std::less<>> neg_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;

  std::mutex slot_mu_;  // guards only the fetch slots; never held with mu_
  std::condition_variable slot_cv_;
  int slots_ = 4;
};

}  // namespace quiv::pictures
