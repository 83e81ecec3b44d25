// The cloud's object storage and the account API's media routes: a blob store with signed,
// expiring GET and PUT URLs, gs:// addresses, path-style, virtual-hosted and download-host links,
// the media policy, the URL signer and the GIF proxy. What the daemon uploads is kept for a test
// to inspect.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quiv::testcloud {

class Cloud;

struct StoredObject {
  std::string bytes;
  std::string content_type;
};

class Storage {
 public:
  // The names the daemon's link rules are given in a test: the storage host (path-style and, as a
  // suffix, virtual-hosted), the download host and the account's bucket. A test maps them to the
  // storage service's loopback port. The GIF host is served there too.
  static constexpr const char* kHost = "storage.test";
  static constexpr const char* kDownloadHost = "download.test";
  static constexpr const char* kBucket = "quivlets-test";
  static constexpr const char* kGifHost = "gif.test";

  // The base of signed URLs: the storage service's own https address until a test names another
  // (such as "https://storage.test" once that name is mapped).
  void SetBase(std::string base);
  std::string Base();

  void Put(const std::string& gs, StoredObject object);
  std::optional<StoredObject> Get(const std::string& gs);
  // Every object, by gs address.
  std::map<std::string, StoredObject> Objects();
  // Forgets every object (a benchmark's rounds would otherwise pile up).
  void Clear();
  // A URL that lets `method` ("GET" or "PUT") reach the object until Expire.
  std::string Sign(const std::string& gs, const std::string& method);
  // Every signed URL handed out so far stops working.
  void Expire();

  void SetSealSend(bool seal);
  bool SealSend();
  void AddGif(const std::string& id, StoredObject object);
  std::optional<StoredObject> Gif(const std::string& id);

  // For the routes: the object a signed URL names, when its signature holds for the method.
  std::optional<std::string> Signed(const std::string& path, const std::string& sig,
                                    const std::string& method);

 private:
  std::mutex mu_;
  std::string base_;
  std::map<std::string, StoredObject> objects_;  // by gs address
  struct Grant {
    std::string gs;
    std::string method;
  };
  std::map<std::string, Grant> grants_;  // by signature
  std::map<std::string, StoredObject> gifs_;
  bool seal_send_ = true;
};

// A media object as a phone seals it, with libsodium's secret stream directly (not the daemon's own
// code): a 24-byte header, then 64 KiB pieces of XChaCha20-Poly1305, the last one tagged final.
// `key` is 32 bytes. The scripted peer stores such objects for the daemon to open.
std::string SealMediaObject(std::string_view plain, std::string_view key);

// Installs the "storage" routes and the media routes of "api"; the cloud keeps the store.
void InstallStorageRoutes(Cloud& cloud);
// The store of a running cloud.
Storage& StorageOf(Cloud& cloud);
// The store for tests that drive the cloud from outside (the control API):
//   POST /storage/object {"gs":"gs://quivlets-test/media/p.png","data":"<base64>","content_type":".."}
//        keeps an object, as a phone's upload would
//   GET /storage/objects answers {"objects":[{"gs","size","content_type","sha256"}]}: what was
//        uploaded, by digest rather than bytes (an object may be 64 MiB)
void InstallStorageControl(Cloud& cloud);

}  // namespace quiv::testcloud
