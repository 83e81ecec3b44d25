// Backup exclusion: marks a file so that Time Machine leaves it out of backups, and tells whether a
// file is so marked. Caches and outboxes mark their files when they open them and again after every
// atomic replace, since a rename brings a fresh file without the mark.
//
// The mark is an extended attribute on the file itself (a symbolic link is marked itself, never
// followed). Linux has no Time Machine: there the package-level Mark does nothing and Has is false.
// The attribute logic runs over an Attributes layer, so it is testable on any platform with a fake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::tmexclude {

inline constexpr std::string_view kAttrName = "com.apple.metadata:com_apple_backup_excludeItem";

// The attribute's value: a 61-byte binary property list holding the string "com.apple.backupd".
std::string_view ExcludeValue();

// Extended attributes of a path itself (links not followed).
class Attributes {
 public:
  virtual ~Attributes() = default;
  // Reads up to max bytes of the attribute; a missing file or attribute, or a longer value, fails.
  virtual base::Result<std::string> Get(const std::string& path, std::string_view name, size_t max) = 0;
  // Creates or replaces the attribute, with no flags.
  virtual base::Status Set(const std::string& path, std::string_view name, std::string_view value) = 0;
};

// The platform's attributes: getxattr/setxattr with XATTR_NOFOLLOW on macOS; nullptr elsewhere.
std::shared_ptr<Attributes> SystemAttributes();

class Excluder {
 public:
  // attrs may be null: then Mark does nothing and Has is false.
  explicit Excluder(std::shared_ptr<Attributes> attrs) : attrs_(std::move(attrs)) {}

  // True only when the attribute holds exactly ExcludeValue(); any failure reads as false.
  bool Has(const std::string& path) const;
  // Writes the attribute unless Has; a failure to write is ignored (the next Mark tries again).
  void Mark(const std::string& path) const;

 private:
  std::shared_ptr<Attributes> attrs_;
};

// Over SystemAttributes().
bool Has(const std::string& path);
void Mark(const std::string& path);

// An in-memory attribute layer for tests: keyed by the path text, so a link and its target are
// separate entries, as with the real no-follow calls. Missing paths are created on Set unless
// ReadOnly lists them.
class FakeAttributes : public Attributes {
 public:
  base::Result<std::string> Get(const std::string& path, std::string_view name, size_t max) override;
  base::Status Set(const std::string& path, std::string_view name, std::string_view value) override;

  // Makes path exist with no attributes, and whether Set on it fails.
  void AddFile(const std::string& path, bool read_only = false);
  void Put(const std::string& path, std::string_view name, std::string value);
  size_t Writes() const;

 private:
  struct File {
    bool read_only = false;
    std::map<std::string, std::string, std::less<>> attrs;
  };
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  size_t writes_ = 0;
};

}  // namespace quiv::tmexclude
