/*
 * Brings a model file from absent to ready and keeps the state that says so. Download records the
 * new state and posts Transfer, which feeds bytes from the installed copy or from HTTP through one
 * sink into the ".part" file; Settle, Failed or Bad then decides the outcome. A set dl_ admits one
 * transfer at a time, and its done flag is what Cancel, and through it Delete, waits for. mu_
 * guards the maps, current_ and dl_, and is released before an event goes out. Files found at
 * start-up are hashed later, by Verify.
 */
#include "internal/talk/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/egress/egress.h"
#include "internal/rpc/error.h"
#include "internal/talk/problem.h"

namespace quiv::talk {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kPiece = 256 * 1024;

// A running SHA-256.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finalises the digest, so it may be called once per object, with no Add after it. Each byte
  // gives two digits, 0x0a becoming "0a", so the 32 bytes of a SHA-256 make the 64 characters that
  // ModelSpec::sha256 is compared with.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A cheap test that reads no content: a file of the right length with wrong bytes passes here and
// is caught by Verify. A missing file gives false.
bool RegularOfSize(const std::string& path, std::int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  Hasher h;
  std::string buf(kPiece, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    h.Add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

// One running download.
struct Models::Dl {
  std::string id;
  base::Context ctx;
  // Guarded by mu_. Set at the end of the transfer, or when the executor drops the task; without
  // it Cancel would wait forever.
  bool done = false;
};

std::shared_ptr<Models> Models::New(ModelsConfig c) { return std::make_shared<Models>(std::move(c)); }

Models::Models(ModelsConfig c) : c_(std::move(c)) {
  if (c_.gap <= clock::Duration::zero()) c_.gap = 250ms;
  if (!c_.http) c_.http = egress::FollowingClient(egress::Duration::zero());
  // The fallback when no model file is found below: the first spec is current and "absent".
  if (!c_.specs.empty()) current_ = c_.specs.front().id;
  for (const auto& s : c_.specs) state_[s.id] = "absent";
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields no entries instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(c_.dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name.ends_with(".part")) std::filesystem::remove(e.path(), ec);
  }
  bool first = true;
  for (const auto& s : c_.specs) {
    if (!RegularOfSize(c_.dir + "/" + s.file, s.size)) continue;
    state_[s.id] = "ready";
    // The first usable file in spec order wins: with specs A, B, C and files for B and C, both are
    // "ready" and B is current. verified_ stays unset, so the first Verify still hashes the file.
    if (first) current_ = s.id;
    first = false;
  }
}

// The pointer leads into c_.specs, which is not changed after construction, so it can be used
// without mu_ for as long as this object lives.
const ModelSpec* Models::Find(const std::string& id) const {
  for (const auto& s : c_.specs)
    if (s.id == id) return &s;
  return nullptr;
}

// The caller holds mu_. The byte count is filled in only while downloading, so a count left in
// got_ by a finished or failed transfer does not show.
nodeapi::ModelStatus Models::StatusLocked(const std::string& id) {
  nodeapi::ModelStatus s;
  s.model_id = id;
  const ModelSpec* spec = Find(id);
  s.size_bytes = spec ? spec->size : 0;
  s.state = state_.count(id) ? state_[id] : std::string("absent");
  if (s.state == "downloading") s.downloaded_bytes = got_[id];
  if (auto it = problem_.find(id); it != problem_.end()) s.problem = it->second;
  return s;
}

nodeapi::ModelStatus Models::Status() {
  std::lock_guard<std::mutex> l(mu_);
  return StatusLocked(current_);
}

// Tells the recorded state only; a model that is "ready" here can still fail its checksum in
// Verify.
bool Models::Ready() {
  std::lock_guard<std::mutex> l(mu_);
  return state_[current_] == "ready";
}

base::Result<nodeapi::ModelStatus> Models::Download(const std::string& id, bool granted, std::int64_t size) {
  const ModelSpec* spec = Find(id);
  if (!spec) return rpc::InvalidParams("unknown model_id");
  // The size the person agreed to must equal the spec's exactly, so consent given for one size
  // does not carry over to a model of another.
  if (!granted || size != spec->size)
    return rpc::Fail("consent_required", "consent must show the real size of the model");
  std::shared_ptr<Dl> dl;
  nodeapi::ModelStatus answer;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dl_) {
      // Asking again for the model already on its way is no error: it answers with the progress so
      // far and starts nothing.
      if (dl_->id == id) return StatusLocked(id);
      return rpc::Fail("busy", "another model is downloading");
    }
    // A model already here needs no transfer; the call just makes it current.
    if (state_[id] == "ready") {
      current_ = id;
      return StatusLocked(id);
    }
    std::error_code ec;
    std::filesystem::create_directories(c_.dir, ec);
    // The mode is set separately because create_directories leaves an existing folder's
    // permissions alone.
    if (ec || ::chmod(c_.dir.c_str(), 0700) != 0)
      return rpc::Fail("download_failed", "the models folder cannot be made", true);
    dl = std::make_shared<Dl>();
    dl->id = id;
    dl->ctx = base::Context::WithCancel(base::Context::Background());
    // Set under the same lock as the check of dl_ above and before the task is posted, so a second
    // call cannot start a transfer in between.
    dl_ = dl;
    current_ = id;
    state_[id] = "downloading";
    got_[id] = 0;
    problem_.erase(id);
    answer = StatusLocked(id);
  }
  // The queued task holds only a weak pointer, so it does not keep this object alive while it
  // waits. It carries its own copy of the spec, since the original lives inside this object.
  std::weak_ptr<Models> weak = weak_from_this();
  ModelSpec copy = *spec;
  clock::PostOrElse(
      *c_.executor,
      [weak, dl, copy] {
        if (auto self = weak.lock()) self->Transfer(dl, copy);
      },
      [weak, dl] {
        // The executor is gone: the download never ran.
        if (auto self = weak.lock()) {
          std::lock_guard<std::mutex> l(self->mu_);
          dl->done = true;
          if (self->dl_ == dl) self->dl_.reset();
          self->state_[dl->id] = "absent";
          self->done_cv_.notify_all();
        }
      });
  return answer;
}

// Runs on the executor without mu_, taking it only for short steps. Each way out calls finish
// last, directly or through Settle: once done is set, Cancel goes on to remove the ".part" file
// and report, so the file must be closed by then.
void Models::Transfer(const std::shared_ptr<Dl>& dl, ModelSpec spec) {
  const std::string path = c_.dir + "/" + spec.file;
  const std::string part = path + ".part";
  auto finish = [&] {
    std::lock_guard<std::mutex> l(mu_);
    dl->done = true;
    done_cv_.notify_all();
  };
  // kModelsPath begins with a slash, so trailing ones are cut to avoid doubling it.
  std::string base = c_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + std::string(kModelsPath) + spec.file;
  // The installation's own copy, when it carries one, is taken before any server.
  std::string bundled;
  if (!c_.bundled_dir.empty()) {
    struct stat st {};
    std::string candidate = c_.bundled_dir + "/" + spec.file;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bundled = candidate;
  }
  // The address matters only without an installed copy; with one, an empty base_url is fine.
  if (bundled.empty() && (base.empty() || !egress::ParseUrl(url))) {
    Failed(dl, spec, part, "download_failed",
           c_.bundled_dir.empty() ? "bad model url" : "the model is not part of this installation");
    return finish();
  }
  // O_TRUNC makes each transfer start from byte zero, which the hash and count below rely on:
  // nothing is resumed.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Failed(dl, spec, part, "download_failed", "the model file cannot be made");
    return finish();
  }
  Hasher hash;
  std::int64_t count = 0;
  bool too_long = false;
  std::optional<std::pair<std::string, std::string>> write_fail;
  clock::Time last = c_.clock->Now();
  egress::Request req;
  req.url = url;
  // One more than the model has, leaving the sink to notice a body that is too long. For a size of
  // 1000, a 1001st byte takes the count past 1000 and sets too_long.
  req.max_body = static_cast<std::size_t>(spec.size) + 1;
  // Returns false to stop the source. The reason stays in too_long or write_fail, read after the
  // source has returned; a cancel leaves neither set.
  req.sink = [&](std::string_view piece) -> bool {
    // A read cut short by the cancel still hands over what it had: the cancel has taken the status
    // and reports it, so those bytes are neither counted nor told.
    if (dl->ctx.Done()) return false;
    // Large pieces are cut to kPiece: 600 KiB is handled as 256, 256 and 88 KiB.
    while (!piece.empty()) {
      std::string_view chunk = piece.substr(0, kPiece);
      piece.remove_prefix(chunk.size());
      // Tested before writing, so the ".part" file never grows past spec.size.
      if (count + static_cast<std::int64_t>(chunk.size()) > spec.size) {
        too_long = true;
        return false;
      }
      std::size_t off = 0;
      // write may take fewer bytes than offered; the loop goes on from where it stopped.
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          write_fail =
              errno == ENOSPC
                  ? std::pair<std::string, std::string>{"disk_full", "no room for the model"}
                  : std::pair<std::string, std::string>{"download_failed", "the model could not be written"};
          return false;
        }
        off += static_cast<std::size_t>(n);
      }
      // Hashed and counted only once fully written, so sum and count describe the bytes in the
      // file.
      hash.Add(chunk);
      count += static_cast<std::int64_t>(chunk.size());
    }
    std::optional<nodeapi::ModelStatus> progress;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The cancel sets the state and cancels the token under this mutex: past it, nothing is told.
      if (dl->ctx.Done()) return false;
      got_[spec.id] = count;
      clock::Time now = c_.clock->Now();
      // got_ is updated for each piece, so Status is current even between events; only events are
      // spaced by the gap. As last starts at the transfer's beginning, the first event also waits
      // one gap.
      if (now - last >= c_.gap && dl_ == dl) {
        last = now;
        progress = StatusLocked(spec.id);
      }
    }
    if (progress) EmitStatus(*progress);
    return true;
  };
  // What the sink itself refused, more bytes than the model has or a failed write, told the same
  // whichever source fed it; true when it told one.
  auto sink_refused = [&]() -> bool {
    if (too_long) {
      Bad(dl, spec, part);
      return true;
    }
    if (write_fail) {
      Failed(dl, spec, part, write_fail->first, write_fail->second);
      return true;
    }
    return false;
  };
  if (!bundled.empty()) {
    // The same pieces, progress and checks as a download; only the source differs.
    bool read_fail = CopyInto(dl, bundled, req.sink);
    // Flushed before Settle renames the file, so the final name is not given to data that failed
    // to reach the disk. The result is looked at only after the more telling causes.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (dl->ctx.Done()) {
      // The empty texts are never shown: Failed sees the cancel and returns after removing the
      // file and clearing dl_.
      Failed(dl, spec, part, "", "");
      return finish();
    }
    // CopyInto gives false when the sink refuses, so a refusal has to be asked for separately.
    if (sink_refused()) return finish();
    if (read_fail || !synced) {
      Failed(dl, spec, part, "download_failed",
             read_fail ? "the installed model could not be read" : "the model could not be written");
      return finish();
    }
    return Settle(dl, spec, path, part, count, hash.Hex(), finish);
  }
  auto resp = c_.http->Do(dl->ctx, req);
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (dl->ctx.Done()) {
    Failed(dl, spec, part, "", "");
    return finish();
  }
  if (!resp) {
    Failed(dl, spec, part, "download_failed",
           resp.error().Is(egress::kErrInsecureRedirect)
               ? "the model server redirected to an address that is not https"
               : "the model server is unreachable");
    return finish();
  }
  // Judged before the sink's findings, so a body that came with an error status is not reported as
  // a damaged model.
  if (resp->status != 200) {
    Failed(dl, spec, part, "download_failed", fmt::format("the model server answered {}", resp->status));
    return finish();
  }
  // Comes before body_error, so a full disk is told as disk_full and not as an interrupted
  // download.
  if (sink_refused()) return finish();
  if (resp->body_error) {
    Failed(dl, spec, part, "download_failed", "the download was interrupted");
    return finish();
  }
  if (!synced) {
    Failed(dl, spec, part, "download_failed", "the model could not be written");
    return finish();
  }
  Settle(dl, spec, path, part, count, hash.Hex(), finish);
}

bool Models::CopyInto(const std::shared_ptr<Dl>& dl, const std::string& from,
                      const std::function<bool(std::string_view)>& sink) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as a failed read. One that merely ends early does not: its
  // short count is caught in Settle.
  if (in < 0) return true;
  std::string buf(kPiece, '\0');
  bool failed = false;
  while (!dl->ctx.Done()) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0 || !sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(in);
  return failed;
}

void Models::Settle(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path,
                    const std::string& part, std::int64_t count, const std::string& sum,
                    const std::function<void()>& finish) {
  // The sink stops a body that is too long; this also catches one that ended early or has the
  // right length but other bytes.
  if (count != spec.size || sum != spec.sha256) {
    Bad(dl, spec, part);
    return finish();
  }
  std::optional<nodeapi::ModelStatus> ready;
  bool rename_failed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Cancel acts under this same mutex, so one side clearly wins: either the cancel came first
    // and the ".part" file goes, or the rename is done and a later Cancel finds no dl_ and leaves
    // the model in place.
    if (dl->ctx.Done()) {
      if (dl_ == dl) dl_.reset();
      ::unlink(part.c_str());
    } else if (::rename(part.c_str(), path.c_str()) != 0) {
      rename_failed = true;
    } else {
      state_[spec.id] = "ready";
      problem_.erase(spec.id);
      // The bytes were hashed on their way in, so the next Verify need not read the file again.
      verified_[spec.id] = true;
      got_[spec.id] = count;
      dl_.reset();
      ready = StatusLocked(spec.id);
    }
  }
  // Left until the lock is released, because Failed takes mu_ itself.
  if (rename_failed) {
    Failed(dl, spec, part, "download_failed", "the model could not be put in place");
    return finish();
  }
  if (ready) {
    Log("model ready", "model", spec.id);
    EmitStatus(*ready);
  }
  finish();
}

// Here path is the ".part" file, removed while dl_ still blocks a new download, whose own file it
// would otherwise hit. Call without mu_ held. The state goes back to "absent", with the problem
// kept for later Status calls.
void Models::Failed(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path,
                    const std::string& reason, const std::string& message) {
  ::unlink(path.c_str());
  nodeapi::ModelStatus s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dl_ == dl) dl_.reset();
    if (dl->ctx.Done()) return;  // the cancel reports
    state_[spec.id] = "absent";
    problem_[spec.id] = MakeProblem(reason, message, true);
    s = StatusLocked(spec.id);
  }
  Log("model download failed", "model", spec.id, "reason", reason);
  EmitStatus(s);
}

// Like Failed, but the state becomes "damaged": used when bytes did arrive and their size or sum
// is wrong.
void Models::Bad(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path) {
  ::unlink(path.c_str());
  nodeapi::ModelStatus s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dl_ == dl) dl_.reset();
    if (dl->ctx.Done()) return;
    state_[spec.id] = "damaged";
    problem_[spec.id] =
        MakeProblem("download_failed", "the downloaded model did not match its checksum", true);
    s = StatusLocked(spec.id);
  }
  Log("model damaged", "model", spec.id);
  EmitStatus(s);
}

// Blocks until the transfer has ended. It must not be called from the transfer's own thread, such
// as from emit during a progress event, as it would then wait for a done only that thread can set.
nodeapi::ModelStatus Models::Cancel() {
  std::shared_ptr<Dl> dl;
  nodeapi::ModelStatus taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!dl_) return StatusLocked(current_);
    dl = dl_;
    state_[dl->id] = "absent";
    problem_.erase(dl->id);
    got_[dl->id] = 0;
    // Taken before the wait, so the answer and the event show the cancelled state even if
    // something changes meanwhile.
    taken = StatusLocked(dl->id);
    dl->ctx.Cancel();
  }
  {
    // The transfer's task ends once its request sees the cancel; the ".part" file is removed after.
    std::unique_lock<std::mutex> l(mu_);
    // The wait releases mu_, which the transfer needs to reach finish.
    done_cv_.wait(l, [&] { return dl->done; });
    if (dl_ == dl) dl_.reset();
  }
  if (const ModelSpec* spec = Find(dl->id)) ::unlink((c_.dir + "/" + spec->file + ".part").c_str());
  EmitStatus(taken);
  return taken;
}

nodeapi::ModelStatus Models::Delete() {
  // First, so no transfer is still writing when the files go. A running download is always for
  // current_, since Download sets it and refuses other models meanwhile.
  Cancel();
  nodeapi::ModelStatus s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (const ModelSpec* spec = Find(current_)) {
      ::unlink((c_.dir + "/" + spec->file).c_str());
      ::unlink((c_.dir + "/" + spec->file + ".part").c_str());
    }
    state_[current_] = "absent";
    problem_.erase(current_);
    verified_[current_] = false;
    got_[current_] = 0;
    s = StatusLocked(current_);
  }
  // Called without mu_, once the files are unlinked and the state says "absent". current_ stays on
  // the deleted model even if another is ready.
  if (c_.deleted) c_.deleted();
  EmitStatus(s);
  return s;
}

base::Result<std::string> Models::Verify() {
  std::string id, path, sum;
  {
    std::lock_guard<std::mutex> l(mu_);
    const ModelSpec* spec = Find(current_);
    if (!spec || state_[current_] != "ready")
      return rpc::Fail("model_missing", "the local model is not on this machine");
    id = spec->id;
    path = c_.dir + "/" + spec->file;
    // Hashing is done once per file; Delete or a failed check clears the mark.
    if (verified_[id]) return path;
    sum = spec->sha256;
  }
  // Done without mu_, so Status and the rest need not wait while a large file is read.
  auto got = FileSHA256(path);
  // A file that cannot be read is treated like a wrong sum: it is removed and the state becomes
  // "damaged".
  if (got && *got == sum) {
    std::lock_guard<std::mutex> l(mu_);
    verified_[id] = true;
    return path;
  }
  ::unlink(path.c_str());
  nodeapi::ModelStatus s;
  {
    std::lock_guard<std::mutex> l(mu_);
    state_[id] = "damaged";
    problem_[id] = MakeProblem("download_failed", "the model file does not match its checksum", true);
    verified_[id] = false;
    s = StatusLocked(id);
  }
  Log("model damaged", "model", id);
  EmitStatus(s);
  return rpc::Fail("model_missing", "the local model is damaged");
}

// Call without mu_ held: the mutex is not recursive, so a receiver that asks for Status would
// deadlock.
void Models::EmitStatus(const nodeapi::ModelStatus& s) {
  if (c_.emit) c_.emit("talk.model", nodeapi::Encode(s));
}

}  // namespace quiv::talk
