/*
 * Keeps one small secret behind the same load, save and delete calls in several stores. FileBlob
 * holds it in a private file, SecretBlob under one account of a secret store. TimeoutBlob wraps
 * another blob and bounds how long a caller waits, running the inner call as a task that shares
 * state with it. Chain puts a primary blob before a fallback: a failed primary is left alone for a
 * back-off period while the fallback serves, and a key found in the fallback moves to the primary
 * once that answers again. Chain relies on kErrNothingStored being kept apart from the other
 * errors.
 */
#include "internal/keystore/blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"

namespace quiv::keystore {

namespace {

// By example, "/a/b/key" gives "/a/b", "/key" gives "/", and a bare "key" gives ".", so the result
// can always be opened as a directory.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Overwrites a regular file (never through a link) with zeros and removes it. The zeros are best
// effort: on a journaling or copy-on-write file system, and on an SSD that remaps its blocks, the
// old bytes may survive elsewhere on the medium; only the file's visible content is wiped.
Status ZeroRemove(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is not taken for its target; it goes to
  // the plain unlink below. A missing entry counts as success, which lets callers clean up without
  // checking first.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(keys::kErrStoreUnavailable);
  }
  if (S_ISREG(st.st_mode)) {
    if (!base::ZeroAndRemove(path)) return base::Fail(keys::kErrStoreUnavailable);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(keys::kErrStoreUnavailable);
  return {};
}

// Best effort: a folder that cannot be opened or synced does not turn a finished save into a
// failure.
void SyncFolder(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

// ---- FileBlob ---------------------------------------------------------------------------------------

Result<keys::SecureBytes> FileBlob::Load() {
  // O_NONBLOCK: a FIFO planted at the path must not hang the open.
  base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return base::Fail(keys::kErrNothingStored);
    return base::Fail(keys::kErrStoreUnavailable);
  }
  struct stat st;
  // The checks use the open descriptor, so they hold for the very file that is read. The mask 0177
  // refuses any group or other access and owner execute: 0600 & 0177 is 0 and passes, 0640 & 0177
  // is 040 and fails.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0177) != 0 ||
      st.st_size > static_cast<off_t>(kMaxFile)) {
    return base::Fail(keys::kErrStoreUnavailable);
  }
  // One byte more than the limit, so an over-long file shows up as n > kMaxFile instead of being
  // silently cut at the limit.
  keys::SecureBytes buf(kMaxFile + 1);
  size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd.get(), buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(keys::kErrStoreUnavailable);
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  // The file grew between the size check and the read.
  if (n > kMaxFile) return base::Fail(keys::kErrStoreUnavailable);
  buf.Truncate(n);
  return buf;
}

Status FileBlob::Save(std::string_view bytes) {
  const std::string dir = FolderOf(path_);
  const std::string tmp = path_ + ".new";
  if (!base::MakePrivateDir(dir)) return base::Fail(keys::kErrStoreUnavailable);
  // A stale temporary file of an earlier crash may hold a whole key.
  (void)ZeroRemove(tmp);
  // O_EXCL makes the open fail if a leftover could not be removed above, and mode 0600 is what
  // Load demands.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(keys::kErrStoreUnavailable);
  // The order matters: the bytes reach the disk before the rename puts them at path_, so a crash
  // leaves the old file or the complete new one. release() hands the descriptor to close, so the
  // destructor does not close it a second time.
  const bool ok = base::WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                  ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    (void)ZeroRemove(tmp);
    return base::Fail(keys::kErrStoreUnavailable);
  }
  // A rename lost in a crash would lose a freshly installed key.
  SyncFolder(dir);
  return {};
}

Status FileBlob::Delete() {
  (void)ZeroRemove(path_ + ".new");
  return ZeroRemove(path_);
}

// ---- SecretBlob -------------------------------------------------------------------------------------

namespace {

// A keyring that did not answer in time is the time-out, so that the chain's attention word says so
// whichever bound passed first, the keyring's own or the time-out blob's.
base::Error StoreError(const base::Error& err) {
  return err.Is(secrets::kErrNoAnswer) ? kErrTimeout : keys::kErrStoreUnavailable;
}

}  // namespace

// A missing entry becomes kErrNothingStored, which Chain::Load reads as a healthy store without a
// key; other errors make it back off.
Result<keys::SecureBytes> SecretBlob::Load() {
  auto got = store_->Get(account_);
  if (!got) {
    if (got.error().Is(secrets::kErrNotFound)) return base::Fail(keys::kErrNothingStored);
    return base::Fail(StoreError(got.error()));
  }
  return keys::SecureBytes::From(got->view());
}

Status SecretBlob::Save(std::string_view bytes) {
  if (auto st = store_->Set(account_, bytes); !st) return base::Fail(StoreError(st.error()));
  return {};
}

Status SecretBlob::Delete() {
  if (auto st = store_->Delete(account_); !st) return base::Fail(StoreError(st.error()));
  return {};
}

// ---- TimeoutBlob ------------------------------------------------------------------------------------

struct TimeoutBlob::Flight {
  // Held through a shared_ptr by the blob and by its tasks, so a task that outlives the blob can
  // still clear the flag.
  std::mutex mu;
  bool inflight = false;
};

namespace {

// The inner call's result, kept by its task until the caller takes it.
struct Outcome {
  std::mutex mu;
  Result<keys::SecureBytes> result{base::Fail(keys::kErrStoreUnavailable)};
};

Status AsStatus(Result<keys::SecureBytes> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

TimeoutBlob::TimeoutBlob(std::shared_ptr<Blob> inner, Options options)
    : inner_(std::move(inner)), options_(std::move(options)), flight_(std::make_shared<Flight>()) {
  if (!options_.clock) options_.clock = clock::Real();
  if (!options_.executor) options_.executor = clock::DefaultExecutor();
  if (!options_.latch) options_.latch = secrets::Latch::New();
}

// Lets one inner call run at a time: while an earlier one has not landed, a new call fails at once
// with kErrTimeout and never reaches the inner blob, so calls do not pile up behind a hung store.
Result<keys::SecureBytes> TimeoutBlob::Run(std::function<Result<keys::SecureBytes>(Blob&)> op) {
  {
    std::lock_guard<std::mutex> l(flight_->mu);
    if (flight_->inflight) return base::Fail(kErrTimeout);
    flight_->inflight = true;
  }
  auto landed = [flight = flight_] {
    std::lock_guard<std::mutex> l(flight->mu);
    flight->inflight = false;
  };
  auto outcome = std::make_shared<Outcome>();
  secrets::Latch::Attempt attempt;
  // Captures only shared or owned state, never `this`, because the task may still run after the
  // caller has given up.
  attempt.run = [inner = inner_, op = std::move(op), outcome, landed] {
    auto r = op(*inner);
    landed();
    std::lock_guard<std::mutex> l(outcome->mu);
    outcome->result = std::move(r);
  };
  attempt.dropped = landed;
  // For an answer that nobody waits for any more: the bytes are zeroed before on_late sees them,
  // so it gets a view of the right length holding only zeros. An error result carries nothing to
  // wipe.
  attempt.late = [outcome, on_late = options_.on_late] {
    std::lock_guard<std::mutex> l(outcome->mu);
    if (!outcome->result) return;
    outcome->result->Wipe();
    if (on_late) on_late(outcome->result->view());
    outcome->result->Reset();
  };
  switch (options_.latch->Run(*options_.clock, *options_.executor, options_.timeout, std::move(attempt))) {
    case secrets::Latch::Waited::kAnswered: {
      std::lock_guard<std::mutex> l(outcome->mu);
      return std::move(outcome->result);
    }
    // The in-flight flag stays set here, since the task clears it itself through `landed`; the two
    // cases below clear it at once.
    case secrets::Latch::Waited::kTimedOut:
      return base::Fail(kErrTimeout);
    case secrets::Latch::Waited::kHung:
      landed();
      return base::Fail(kErrTimeout);
    case secrets::Latch::Waited::kClosed:
      landed();
      break;
  }
  return base::Fail(keys::kErrStoreUnavailable);
}

Result<keys::SecureBytes> TimeoutBlob::Load() {
  return Run([](Blob& b) { return b.Load(); });
}

// The copy sits in a shared_ptr because std::function needs a copyable callable and SecureBytes
// can only be moved. The task wipes it right after the inner save.
Status TimeoutBlob::Save(std::string_view bytes) {
  // The task keeps its own copy, so the caller may zero its buffer as soon as this returns.
  auto copy = std::make_shared<keys::SecureBytes>(keys::SecureBytes::From(bytes));
  return AsStatus(Run([copy](Blob& b) -> Result<keys::SecureBytes> {
    auto st = b.Save(copy->view());
    copy->Reset();
    if (!st) return base::Fail(st.error());
    return keys::SecureBytes();
  }));
}

Status TimeoutBlob::Delete() {
  return AsStatus(Run([](Blob& b) -> Result<keys::SecureBytes> {
    auto st = b.Delete();
    if (!st) return base::Fail(st.error());
    return keys::SecureBytes();
  }));
}

// ---- Chain ------------------------------------------------------------------------------------------

Chain::Chain(std::shared_ptr<Blob> primary, std::shared_ptr<Blob> fallback, Options options)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      clock_(options.clock ? options.clock : clock::Real()),
      backoff_(options.backoff > std::chrono::nanoseconds(0) ? options.backoff
                                                             : std::chrono::nanoseconds(kDefaultBackoff)) {}

// With a back-off of 30 s, a failure at second 100 makes Skipping() true until second 130, when
// the primary is tried again. The attention word stays until PrimaryWell clears it.
void Chain::PrimaryFailed(const base::Error& err) {
  const clock::Time now = clock_->Now();
  std::lock_guard<std::mutex> l(mu_);
  attn_ = std::string(IsTimeout(err) ? kAttnTimeout : kAttnLocked);
  skip_ = now + std::chrono::duration_cast<clock::Time::duration>(backoff_);
}

void Chain::PrimaryWell() {
  std::lock_guard<std::mutex> l(mu_);
  attn_.clear();
  skip_ = clock::Time{};
}

bool Chain::Skipping() {
  const clock::Time now = clock_->Now();
  std::lock_guard<std::mutex> l(mu_);
  return now < skip_;
}

std::string Chain::Attention() {
  std::lock_guard<std::mutex> l(mu_);
  return attn_;
}

bool Chain::InFile() {
  std::lock_guard<std::mutex> l(mu_);
  return in_file_;
}

// mu_ is never held across a call to either blob, nor around Attention() or Skipping(), which lock
// it themselves.
Result<keys::SecureBytes> Chain::Load() {
  if (!Skipping()) {
    auto got = primary_->Load();
    if (got) {
      PrimaryWell();
      {
        std::lock_guard<std::mutex> l(mu_);
        in_file_ = false;
      }
      (void)fallback_->Delete();
      return got;
    }
    // An empty primary did answer, so it counts as well and the attention word is cleared; that is
    // what permits the move back further down.
    if (got.error().Is(keys::kErrNothingStored)) {
      PrimaryWell();
    } else {
      PrimaryFailed(got.error());
    }
  }
  auto fb = fallback_->Load();
  if (!fb) {
    // The key may be in the keyring that could not be read: "nothing" would be a lie.
    if (fb.error().Is(keys::kErrNothingStored) && !Attention().empty())
      return base::Fail(keys::kErrStoreUnavailable);
    return fb;
  }
  bool move_back;
  {
    std::lock_guard<std::mutex> l(mu_);
    in_file_ = true;
    move_back = attn_.empty();
  }
  // The fallback copy is deleted only after the primary has accepted the key, so one stored copy
  // exists throughout. If that save fails, the key is still returned and stays in the fallback.
  if (move_back && !Skipping() && primary_->Save(fb->view())) {
    (void)fallback_->Delete();
    std::lock_guard<std::mutex> l(mu_);
    in_file_ = false;
  }
  return fb;
}

Status Chain::Save(std::string_view bytes) {
  if (!Skipping()) {
    auto st = primary_->Save(bytes);
    if (st) {
      PrimaryWell();
      {
        std::lock_guard<std::mutex> l(mu_);
        in_file_ = false;
      }
      (void)fallback_->Delete();
      return {};
    }
    PrimaryFailed(st.error());
  }
  // Reached when the primary is being skipped or has just failed; the caller then sees only the
  // fallback's result.
  auto st = fallback_->Save(bytes);
  if (st) {
    std::lock_guard<std::mutex> l(mu_);
    in_file_ = true;
  }
  return st;
}

Status Chain::Delete() {
  bool fallback_held = false;
  // Loads the fallback just to learn whether it held a key, then wipes the bytes at once. When the
  // primary is skipped or fails, this decides whether the caller gets an error.
  if (auto got = fallback_->Load()) {
    fallback_held = true;
    got->Reset();
  }
  if (auto st = fallback_->Delete(); !st) return st;
  {
    std::lock_guard<std::mutex> l(mu_);
    in_file_ = false;
  }
  if (Skipping()) {
    if (!fallback_held) return base::Fail(keys::kErrStoreUnavailable);
    return {};
  }
  auto st = primary_->Delete();
  if (!st) {
    PrimaryFailed(st.error());
    if (!fallback_held) return st;
    return {};
  }
  PrimaryWell();
  return {};
}

}  // namespace quiv::keystore
