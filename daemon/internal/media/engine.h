// Engine: message attachments held in the daemon's memory for the local clients.
//
// Received media are described (a fresh id per item, remembered with how to fetch it), opened
// (fetched once into memory, sealed objects opened on the way) and read in base64 windows; uploads
// arrive in chunks, leave sealed or plain as the media policy says and wait as held items until a
// message takes them. Everything held is bound to the unlocked account key: a lock, a new key
// generation or another account wipes it all. The bytes never touch disk and stay within 256 MiB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/envelope/descriptor.h"
#include "internal/keys/secure.h"
#include "internal/media/links.h"
#include "internal/media/net.h"
#include "pkg/nodeapi/family/media.h"

namespace quiv::envelope {
class Sealer;
}
namespace quiv::keys {
class Holder;
}
namespace quiv::logring {
class Logger;
}

namespace quiv::media {

inline constexpr int64_t kBudget = 268435456;       // 256 MiB held at most
inline constexpr int64_t kMaxItem = 67108864;       // 64 MiB per received item or upload
inline constexpr int64_t kPosterCap = 4194304;      // a legacy poster still
inline constexpr int64_t kGifCap = 16777216;        // a GIF through the proxy
inline constexpr int64_t kGifMaxPixels = 16777216;  // a GIF's logical screen
inline constexpr int64_t kWindow = 524288;          // one read window or upload chunk
inline constexpr size_t kMaxRecords = 2000;         // described messages kept
inline constexpr size_t kMaxUploads = 8;            // uploads open at once
inline constexpr size_t kMaxDownloads = 4;          // downloads running at once
inline constexpr size_t kMaxMime = 100;             // MediaRef.mime
inline constexpr std::string_view kOctet = "application/octet-stream";

// The file a save wrote, as examined right after the write; Set is false when it was not read.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  // The status change time: a file replaced by one of the same size may well get the freed inode
  // back, so device, inode and size alone would take the newcomer for the file written.
  int64_t ctime_ns = 0;
  bool set = false;
};

// Where this laptop saved a media item; kept in memory only and emptied with every wipe.
struct SavedFile {
  std::string grant_id;
  std::string name;  // the name actually written
  FileStamp stamp;
};

// Writes the private copy of a media item's bytes under the params' grant and name; gives the name
// the file was written under.
using SaveFn = std::function<base::Result<std::string>(const base::Context&, const nodeapi::MediaSaveParams&,
                                                       std::string_view bytes)>;
using StampFn = std::function<FileStamp(const nodeapi::MediaSaveParams&, const std::string& written)>;

struct Config {
  std::shared_ptr<clock::Clock> clock;        // the real clock when empty
  std::shared_ptr<clock::Executor> executor;  // fetches and the watch; the default executor when empty
  std::shared_ptr<logring::Logger> log;       // may be empty
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<Net> net;
  std::function<void(const nodeapi::EventDataMediaState&)> emit;  // may be empty
  clock::Duration sync_wait{0};                                   // 1.5 s when 0 or less
  clock::Duration gif_timeout{0};                                 // 30 s when 0 or less
  // When set it alone decides from which hosts a plain web link may be fetched.
  std::function<bool(std::string_view host)> trusted_host;
  Hosts hosts;
  SaveFn save;                   // empty: nothing can be saved
  StampFn stamp;                 // may be empty
  clock::Duration save_wait{0};  // 30 s when 0 or less
};

struct SaveResult {
  bool saved = false;
  std::string name;
};

// What Describe reads of one received message.
struct Incoming {
  std::string scope;  // "channel" for a room message, else a direct one
  std::string message_id;
  std::string sender;
  std::string body_nonce;
  std::string message_type;
  std::string uri;             // raw JSON
  std::string pulse_metadata;  // raw JSON
  envelope::Sealer* sealer = nullptr;
  std::string body;
};

struct OpenResult {
  nodeapi::MediaRef media;
  int64_t chunk_size = kWindow;
  std::string state;  // "ready" or "fetching"
};

struct ReadResult {
  std::string data;  // standard padded base64
  bool eof = false;
};

struct UploadBeginParams {
  std::string kind;
  std::string mime;
  int64_t size = 0;
  std::optional<std::string> name;
};

struct OutItem;

// A finished upload's bytes, for a receiver that takes the bytes themselves (the Companion chat).
struct Copy {
  std::string kind;  // the MediaRef kind: "image", "video", "voice", "file"
  std::string mime;
  std::string name;
  keys::SecureBytes data;
};

// The media taken for one outgoing message.
class Outgoing {
 public:
  // The body text and true when the message is exactly one file.
  std::pair<std::string, bool> FileBody(std::string_view caption) const;
  struct Wire {
    std::string message_type;
    std::string uri;             // JSON
    std::string pulse_metadata;  // JSON; empty for plain media
  };
  base::Result<Wire> Parts(envelope::Sealer& sealer, std::string_view body_nonce, std::string_view sender,
                           bool to_companion) const;
  const std::vector<std::string>& ids() const { return ids_; }
  const std::string& mode() const { return mode_; }
  const std::string& typ() const { return typ_; }

 private:
  friend class Engine;
  std::vector<std::string> ids_;
  std::string mode_;
  std::string typ_;
  std::vector<std::shared_ptr<OutItem>> outs_;
  std::shared_ptr<std::mutex> mu_;  // the engine's lock, for the keys the engine may clear
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> New(Config cfg);
  ~Engine();

  void Start();
  void Stop();
  void KeyChanged();
  void Reset();

  std::vector<nodeapi::MediaRef> Describe(const Incoming& in);
  base::Result<nodeapi::MediaRef> DescribeGif(std::string_view scope, std::string_view message_id,
                                              std::string_view link);

  base::Result<OpenResult> Open(const base::Context& ctx, const std::string& media_id);
  base::Result<ReadResult> Read(const base::Context& ctx, const std::string& media_id, int64_t offset,
                                int64_t length);
  base::Status Close(const base::Context& ctx, const std::string& media_id);

  base::Result<std::pair<std::string, int64_t>> UploadBegin(const base::Context& ctx,
                                                            const UploadBeginParams& p);
  base::Result<int64_t> UploadChunk(const base::Context& ctx, const std::string& upload_id, int64_t offset,
                                    std::string_view data_b64);
  base::Result<nodeapi::MediaRef> UploadEnd(const base::Context& ctx, const std::string& upload_id);

  base::Result<std::shared_ptr<Outgoing>> Take(const std::vector<std::string>& media_ids);
  std::vector<nodeapi::MediaRef> Refs(const Outgoing& out);
  // Copies of finished, unsent uploads' bytes, in the order given.
  base::Result<std::vector<Copy>> Copies(const std::vector<std::string>& media_ids);
  void Sent(const Outgoing* out, std::string_view scope, std::string_view message_id);

  // Writes an opened (or arriving) item into a granted folder through the save callback and
  // remembers where, while the key stays the same.
  base::Result<SaveResult> Save(const base::Context& ctx, const std::string& media_id,
                                const std::string& grant_id, const std::string& name,
                                const std::string& gesture_kind, std::optional<int64_t> held_ms,
                                const std::optional<nodeapi::Witness>& witness);
  base::Result<media::SavedFile> SavedFile(const std::string& media_id);
  void ForgetSaved(const std::string& media_id);

  // For tests and diagnostics.
  int64_t Total();
  size_t Records();

  explicit Engine(Config cfg);

 private:
  struct Item;
  struct Record;
  struct Held;
  struct Fetch;
  struct Upload;

  void SyncLocked();
  void WipeLocked();
  base::Status KeyErr();
  bool RoomForLocked(int64_t size);
  void DropLocked(const std::string& id);
  void StoreRecordLocked(Record rec);
  void Emit(const std::string& id, std::string_view state, int64_t bytes, int64_t total,
            const std::optional<base::Error>& problem);
  void Logf(std::string_view level, std::string_view msg);
  void Tick();
  struct Resolved;
  Resolved ResolveLocked(const std::string& id);
  void StartFetchLocked(const std::string& id, std::shared_ptr<Fetch> f, std::shared_ptr<Item> item);
  bool FitsLocked(int64_t length, int64_t& reserved);
  void RunFetch(std::string id, std::shared_ptr<Fetch> f, std::shared_ptr<Item> item,
                base::Context engine_ctx, uint64_t epoch);
  base::Result<Blob> Download(const base::Context& ctx, const Item& item);
  base::Result<Blob> DownloadGif(const base::Context& ctx, const std::string& gif_id);
  base::Result<OutItem> PutUp(const base::Context& ctx, const Upload& up, bool sealed);
  // Whether this laptop saved the id (the key state resynced first).
  bool SavedMarkLocked(const std::string& id);
  void RememberSaved(const std::string& media_id, media::SavedFile file, const base::Context& noted);

  Config cfg_;
  std::shared_ptr<std::mutex> mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<clock::Timer> ticker_;
  base::Context ctx_;
  std::map<std::string, Record> recs_;
  std::deque<std::string> rec_keys_;
  std::map<std::string, Held> held_;
  std::map<std::string, std::string> alias_;
  std::map<std::string, std::shared_ptr<Fetch>> fetches_;
  std::map<std::string, std::shared_ptr<Upload>> ups_;
  int64_t total_ = 0;
  size_t downloads_ = 0;  // downloads running, at most kMaxDownloads
  uint64_t epoch_ = 0;    // raised by every wipe: work begun under an older one is dropped
  std::deque<std::function<void()>> waiting_;  // fetches waiting for a download slot
  std::map<std::string, media::SavedFile> saved_;
};

// Whether a message id is a server id: ASCII digits that read as a signed 64-bit number.
bool IsServerID(std::string_view id);
// The mime a client is shown: the text when it is a media type of at most 100 characters, else
// "application/octet-stream".
std::string SafeMime(std::string_view mime);

}  // namespace quiv::media
