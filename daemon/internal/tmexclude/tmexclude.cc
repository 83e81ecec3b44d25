/*
 * Marks files as excluded from Time Machine and checks for that mark through an extended
 * attribute. Excluder decides by comparing the stored bytes with the one expected value, and
 * reaches the file through an Attributes object: the xattr calls on macOS, null elsewhere, or the
 * in-memory fake. The free Has and Mark build a short-lived Excluder over the system object for
 * each call.
 */
#include "internal/tmexclude/tmexclude.h"

#if defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include <cerrno>

namespace quiv::tmexclude {

std::string_view ExcludeValue() {
  // Built once on first use and kept in a static, so the returned view does not dangle. The parts
  // add up to 61 bytes: 8 of header, 20 for the string object, 1 of offset table and 32 of
  // trailer.
  static const std::string value = [] {
    std::string v = "bplist00";
    v += '\x5f';               // ASCII string, length follows as an integer object
    v += "\x10\x11";           // one-byte integer 17
    v += "com.apple.backupd";  // the string
    v += '\x08';               // offset table: the object starts at byte 8
    v.append(6, '\0');         // trailer: unused
    v += '\x01';               // offset size
    v += '\x01';               // reference size
    // Writes eight big-endian bytes as seven zeros and one value byte, so n must stay below 256.
    auto be64 = [&](unsigned n) {
      v.append(7, '\0');
      v += char(n);
    };
    be64(1);     // object count
    be64(0);     // top object
    // 0x1c is 28, the 8 header bytes plus the 20-byte string object. A string of another length
    // would change this and the length byte above.
    be64(0x1c);  // offset table position
    return v;
  }();
  return value;
}

bool Excluder::Has(const std::string& path) const {
  if (!attrs_) return false;
  // The limit leaves room above the 61 bytes expected. A longer value fails to read, and could not
  // be equal anyway.
  auto v = attrs_->Get(path, kAttrName, 128);
  return v && *v == ExcludeValue();
}

void Excluder::Mark(const std::string& path) const {
  if (!attrs_ || Has(path)) return;
  (void)attrs_->Set(path, kAttrName, ExcludeValue());  // unmarked on failure; the next Mark retries
}

#if defined(__APPLE__)
namespace {
class DarwinAttributes : public Attributes {
 public:
  base::Result<std::string> Get(const std::string& path, std::string_view name, size_t max) override {
    std::string buf(max, '\0');
    // A string_view need not end in a zero byte, which the C call requires, hence the copy.
    std::string n(name);
    ssize_t got = ::getxattr(path.c_str(), n.c_str(), buf.data(), buf.size(), 0, XATTR_NOFOLLOW);
    if (got < 0) return base::Fail(base::PathError("tmexclude: getxattr", path, errno));
    buf.resize(size_t(got));
    return buf;
  }
  base::Status Set(const std::string& path, std::string_view name, std::string_view value) override {
    std::string n(name);
    // The length is passed explicitly because the value contains zero bytes.
    if (::setxattr(path.c_str(), n.c_str(), value.data(), value.size(), 0, XATTR_NOFOLLOW) != 0) {
      return base::Fail(base::PathError("tmexclude: setxattr", path, errno));
    }
    return {};
  }
};
}  // namespace

std::shared_ptr<Attributes> SystemAttributes() {
  static const auto attrs = std::make_shared<DarwinAttributes>();
  return attrs;
}
#else
std::shared_ptr<Attributes> SystemAttributes() { return nullptr; }
#endif

bool Has(const std::string& path) { return Excluder(SystemAttributes()).Has(path); }
void Mark(const std::string& path) { Excluder(SystemAttributes()).Mark(path); }

base::Result<std::string> FakeAttributes::Get(const std::string& path, std::string_view name, size_t max) {
  std::lock_guard lock(mu_);
  auto f = files_.find(path);
  if (f == files_.end()) return base::Fail(base::PathError("tmexclude: getxattr", path, ENOENT));
  auto a = f->second.attrs.find(name);
  if (a == f->second.attrs.end()) return base::Fail(base::PathError("tmexclude: getxattr", path, ENODATA));
  if (a->second.size() > max) return base::Fail(base::PathError("tmexclude: getxattr", path, ERANGE));
  return a->second;
}

// A path must have been added through AddFile or Put, otherwise this fails with ENOENT. Only a
// successful Set reaches the write counter.
base::Status FakeAttributes::Set(const std::string& path, std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  auto f = files_.find(path);
  if (f == files_.end()) return base::Fail(base::PathError("tmexclude: setxattr", path, ENOENT));
  if (f->second.read_only) return base::Fail(base::PathError("tmexclude: setxattr", path, EROFS));
  f->second.attrs[std::string(name)] = std::string(value);
  ++writes_;
  return {};
}

// For a path already present this changes only the flag and keeps its attributes.
void FakeAttributes::AddFile(const std::string& path, bool read_only) {
  std::lock_guard lock(mu_);
  files_[path].read_only = read_only;
}

// Creates the path if needed, and skips both the read-only check and the write counter, so a test
// can plant a value without disturbing Writes.
void FakeAttributes::Put(const std::string& path, std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  files_[path].attrs[std::string(name)] = std::move(value);
}

size_t FakeAttributes::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace quiv::tmexclude
