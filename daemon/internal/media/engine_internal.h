// The engine's own records, shared by its source files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/envelope/descriptor.h"
#include "internal/keys/secure.h"
#include "internal/media/engine.h"

namespace quiv::media {

// A finished upload's outgoing side.
struct OutItem {
  std::string mode;  // "ss1" or "legacy"
  std::string typ;   // "image", "video", "audio", "file"
  std::string gs;    // plain uploads: the object's address
  std::string name;
  int64_t size = 0;
  envelope::MediaItem item;  // sealed uploads: the descriptor item, key included until sent
  bool sent = false;
};

struct Engine::Item {
  std::string typ;  // "image", "video", "audio", "file", "gif"
  std::optional<envelope::MediaObject> obj;
  std::string legacy;
  std::string gif;
  nodeapi::MediaRef ref;
  bool poster = false;
};

struct Engine::Record {
  std::string key;
  std::vector<Item> items;
  std::optional<base::Error> refused;
  std::map<size_t, Item> posters;
};

struct Engine::Held {
  nodeapi::MediaRef ref;
  keys::SecureBytes data;
  clock::Time at;
  std::shared_ptr<OutItem> out;
};

// What an id names: a held item, or a described one not held yet, or nothing.
struct Engine::Resolved {
  Held* held = nullptr;
  Record* rec = nullptr;
  const Item* item = nullptr;
};

struct Engine::Fetch {
  bool done = false;
  std::optional<base::Error> err;
};

struct Engine::Upload {
  std::string kind;
  std::string mime;
  int64_t size = 0;
  std::string name;
  keys::SecureBytes buf;  // allocated at begin with the declared size
  int64_t received = 0;
  bool ending = false;
};

// The sealed object as an upload body: sealed 64 KiB at a time as the request reads it, never held
// whole. Every reader starts the stream again under the same key and header, so a retried request
// sends the same bytes.
egress::BodySource SealedSource(std::string_view plain, std::string_view key, std::string header);

// Failure mapping to local API problems.
base::Error NetErr(const base::Error& err);
base::Error CodeErr(const base::Error& err);
nodeapi::Problem ProblemOf(const base::Error& err);
base::Error AppErr(std::string_view reason, std::string_view message, bool retryable = false);

// Clears the media keys of an outgoing item (and of its thumb).
void ClearKeys(OutItem& out);

nodeapi::MediaKind KindWord(std::string_view kind);

// A received file name bounded to what a MediaRef carries.
std::string CleanRefName(std::string_view name, std::string_view kind);

// The type of downloaded bytes of a plain item, from the bytes first.
std::string Sniff(std::string_view typ, std::string_view declared, std::string_view bytes);
bool DeclaredFits(std::string_view described, std::string_view sniffed);

}  // namespace quiv::media
