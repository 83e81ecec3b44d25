/*
 * Keeps named secrets in one JSON file, with no copy of its contents in memory between calls. Each
 * operation takes the mutex, loads and parses the whole file, then either reads one entry or
 * changes the object and writes the file back in full. The mutex covers load and write together,
 * so two calls on one FileStore cannot lose each other's change; it does not reach other
 * processes.
 */
#include "filestore.h"

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/statefile.h"

namespace quiv::rader {

namespace {

// The file: a JSON object from item name to the item's bytes in base64. A missing file is empty; a
// file that cannot be read or parsed makes the store unavailable, as a broken keyring would.
base::Result<nlohmann::json> Load(const std::string& path) {
  auto raw = base::ReadStateFile(path, 1 << 20);
  if (!raw) {
    if (raw.error().Is(base::kErrNotExist)) return nlohmann::json::object();
    return base::Fail(secrets::UnavailableError(raw.error().Text()));
  }
  // With exceptions turned off, bad text comes back as a discarded value; valid JSON of another
  // kind, such as [], is refused as well.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Fail(secrets::UnavailableError("the store file is damaged"));
  return j;
}

}  // namespace

base::Result<secrets::SecretBytes> FileStore::Get(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  auto j = Load(path_);
  if (!j) return base::Fail(j.error());
  auto it = j->find(std::string(name));
  if (it == j->end()) return base::Fail(secrets::kErrNotFound);
  // Load checks only the outer object, so a bad entry shows up here, and only when its own name is
  // asked for.
  if (!it->is_string()) return base::Fail(secrets::UnavailableError("the store file is damaged"));
  auto bytes = base::Base64StdDecode(it->get<std::string>());
  if (!bytes) return base::Fail(secrets::UnavailableError("the store file is damaged"));
  return secrets::SecretBytes(*bytes);
}

base::Status FileStore::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> l(mu_);
  auto j = Load(path_);
  // Returning before the write leaves a damaged file as it was, instead of replacing it with one
  // that holds just this entry.
  if (!j) return base::Fail(j.error());
  (*j)[std::string(name)] = base::Base64StdEncode(value);
  if (auto st = base::WriteFileAtomic(path_, j->dump(), 0600); !st)
    return base::Fail(secrets::UnavailableError(st.error().Text()));
  return {};
}

base::Status FileStore::Delete(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  auto j = Load(path_);
  if (!j) return base::Fail(j.error());
  // Deleting an absent name succeeds without writing, so a missing file is not created.
  if (j->erase(std::string(name)) == 0) return {};
  if (auto st = base::WriteFileAtomic(path_, j->dump(), 0600); !st)
    return base::Fail(secrets::UnavailableError(st.error().Text()));
  return {};
}

}  // namespace quiv::rader
