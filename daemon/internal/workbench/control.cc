/*
 * Runs tmux clients in control mode: starts them, parses what they print and matches replies to
 * the callers waiting for them. Attach spawns a client and registers it with a reader's shared
 * State, whose Loop polls the registered clients from one executor task. Bytes read go through
 * Feed, which cuts lines for ControlParser; output and notices reach their callbacks there, while
 * replies are held until the chunk is done and then fill the queued slots that Attach and Do wait
 * on. Finish runs once a client's output ends, reaps the process and releases the waiters.
 * State::mu and a client's mu_ are taken one at a time here, not nested.
 */
#include "internal/workbench/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "internal/workbench/proc.h"

namespace quiv::workbench {
namespace {

// These words count as notifications even while a reply block is open. A line in a block that
// starts with another "%" word, such as a pane id, stays part of the reply; outside a block the
// list is not consulted.
constexpr std::array<std::string_view, 27> kNotices = {"%output",
                                                       "%extended-output",
                                                       "%pause",
                                                       "%continue",
                                                       "%layout-change",
                                                       "%window-add",
                                                       "%window-close",
                                                       "%window-renamed",
                                                       "%window-pane-changed",
                                                       "%unlinked-window-add",
                                                       "%unlinked-window-close",
                                                       "%unlinked-window-renamed",
                                                       "%session-changed",
                                                       "%session-renamed",
                                                       "%session-window-changed",
                                                       "%sessions-changed",
                                                       "%session-created",
                                                       "%session-closed",
                                                       "%client-session-changed",
                                                       "%client-detached",
                                                       "%pane-mode-changed",
                                                       "%subscription-changed",
                                                       "%message",
                                                       "%config-error",
                                                       "%paste-buffer-changed",
                                                       "%paste-buffer-deleted",
                                                       "%exit"};

// The second white-space separated field of s, or empty.
std::string SecondField(std::string_view s) {
  // After "%begin 1700000000 42 1" the caller passes "1700000000 42 1" and gets "42", the number
  // that ties a block's end to its beginning. With fewer than two fields, b stops at the end of s
  // and the result is empty.
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto skip_word = [&] {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
  };
  skip_space();
  skip_word();
  skip_space();
  size_t b = i;
  skip_word();
  return std::string(s.substr(b, i - b));
}

// Joins the reply lines with "; " and names just the command's first word, so long arguments stay
// out of the message. The kErrTmuxCommand mark sets a refusal by tmux apart from a closed client.
base::Error CommandError(std::string_view cmd, const std::vector<std::string>& lines) {
  std::string msg;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) msg += "; ";
    msg += lines[i];
  }
  return base::Error(fmt::format("tmux {}: {}", FirstWord(cmd), msg)).Mark(kErrTmuxCommand);
}

}  // namespace

bool IsNotice(std::string_view word) {
  for (auto n : kNotices) {
    if (n == word) return true;
  }
  return false;
}

// Two digits per byte with a space between bytes: "hi\n" becomes "68 69 0a". Empty input gives an
// empty string.
std::string HexArgs(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Without the unsigned cast, a byte of 0x80 or more could be negative where char is signed,
    // and the shift would index before the digit table.
    auto c = static_cast<unsigned char>(bytes[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves b at the end of s with nothing after it; the test keeps that
    // from adding an empty word.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// "1 0" reads as dead with status 0, "1 " as dead with no status, and "0 " or an empty line as not
// dead.
PaneEnd ReadPaneEnd(std::string_view line) {
  PaneEnd r;
  const std::vector<std::string> f = Fields(line);
  r.dead = !f.empty() && f[0] == "1";
  if (!r.dead || f.size() < 2) return r;
  int v = 0;
  const char* end = f[1].data() + f[1].size();
  auto [at, ec] = std::from_chars(f[1].data(), end, v);
  // The whole field has to be a number that fits an int: "12x" or an overflowing value leaves the
  // status unset rather than half read.
  if (ec == std::errc() && at == end) r.status = v;
  return r;
}

std::string FirstWord(std::string_view cmd) {
  size_t sp = cmd.find(' ');
  // A command that starts with a space is returned whole, so the result is empty only for an empty
  // command.
  if (sp == std::string_view::npos || sp == 0) return std::string(cmd);
  return std::string(cmd.substr(0, sp));
}

// Turns "\033[m" into the escape byte followed by "[m". A backslash without three octal digits
// after it is copied as it stands, so malformed text passes through instead of being lost.
std::string DecodeOctal(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound i + 3 < size means the third digit exists, so an escape cut off at the end of the
    // text is never read past.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach 511, more than a byte holds; the mask keeps the low eight bits,
      // so "\777" gives 255.
      out += static_cast<char>(v & 0xff);
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

// For example, it's becomes 'it'\''s', and an empty argument becomes '' so that it still counts as
// a word. Line breaks pass through unchanged; Do refuses a command that contains one.
std::string QuoteArg(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// on_output and on_notice may be empty, as Notice tests them before use. on_reply is called
// without a test and must be set.
ControlParser::ControlParser(std::function<void(Reply)> on_reply, OutputFn on_output, NoticeFn on_notice)
    : on_reply_(std::move(on_reply)), on_output_(std::move(on_output)), on_notice_(std::move(on_notice)) {}

// Splits pane output from the other notifications. With "%output %1 hi\015\012" the rest is "%1
// hi\015\012", so the callback gets pane "%1" and the decoded bytes "hi\r\n". An output line
// without its separator is dropped.
void ControlParser::Notice(std::string_view word, std::string_view rest) {
  if (word == "%output") {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    if (on_output_) on_output_(rest.substr(0, sp), DecodeOctal(rest.substr(sp + 1)));
    return;
  }
  if (word == "%extended-output") {
    // In "%1 0 : a : b" the pane is the text before the first space and the data is "a : b".
    // Searching for the first " : " leaves later ones in the data. A match also means there is a
    // space, so sp below is a valid position.
    size_t sep = rest.find(" : ");
    if (sep == std::string_view::npos) return;
    size_t sp = rest.find(' ');
    if (on_output_) on_output_(rest.substr(0, sp), DecodeOctal(rest.substr(sep + 3)));
    return;
  }
  if (on_notice_) on_notice_(word, rest);
}

// A two-state machine: outside a block it looks for "%begin" or a notification and ignores other
// text; inside, it collects lines until the matching end. It must get whole lines in order, since
// open_, number_ and lines_ carry over between calls.
void ControlParser::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t sp = line.find(' ');
  std::string_view word = sp == std::string_view::npos ? line : line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  if (!open_) {
    if (word == "%begin") {
      open_ = true;
      number_ = SecondField(rest);
      lines_.clear();
    } else if (!word.empty() && word[0] == '%') {
      Notice(word, rest);
    }
    return;
  }
  // The number has to match as well as the word: with block 42 open, a reply line reading "%end
  // 1700000000 7 1" is kept as text instead of closing the block early.
  if ((word == "%end" || word == "%error") && SecondField(rest) == number_) {
    Reply r{std::move(lines_), word == "%error"};
    // A moved-from vector has no specified content, so it is reset. The parser is back in its
    // outside state before on_reply_ runs.
    lines_ = {};
    open_ = false;
    on_reply_(std::move(r));
    return;
  }
  if (IsNotice(word)) {
    Notice(word, rest);
    return;
  }
  lines_.emplace_back(line);
}

// Shared by the reader, its clients, the posted loop and the KeepRunning tokens, so it lives as
// long as the last of them. The executor and wake are set at construction and then read without a
// lock; mu guards the maps, the counters, running and loop_thread.
struct ControlReader::State : std::enable_shared_from_this<ControlReader::State> {
  std::shared_ptr<clock::Executor> executor;
  base::UniqueFd wake;  // an eventfd: a client joined, or the loop should look again
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::shared_ptr<Control>> clients;  // by the client's output descriptor
  struct Watched {
    int fd;
    std::function<void()> fn;
  };
  std::map<uint64_t, Watched> watches;  // by token
  uint64_t next_watch = 0;
  // Changes of the watches count too. Loop compares this with the value it last saw to decide
  // whether its poll list must be rebuilt.
  uint64_t version = 0;  // changes with every change of `clients`
  int holds = 0;         // KeepRunning tokens out
  bool running = false;
  std::thread::id loop_thread;

  void Add(const std::shared_ptr<Control>& c);
  // Posts the loop; called after `running` was set under mu.
  void StartLoop();
  void Wake() const;
  void Loop();
  // The loop could not run (the executor is drained) or cannot go on: every client ends now.
  void Abandon();
  // Under mu: with no client left (and no hold, unless `ignore_holds`) the loop ends (true).
  bool EndedIfIdle(bool ignore_holds = false) {
    if (!clients.empty() || (holds > 0 && !ignore_holds)) return false;
    // Cleared under the same lock that found no clients, so an Add that comes later sees no loop
    // and posts a new one. Splitting the two steps could leave a client with nobody reading it.
    running = false;
    loop_thread = {};
    cv.notify_all();
    return true;
  }
  bool OnLoop() const {
    std::lock_guard<std::mutex> l(mu);
    return running && loop_thread == std::this_thread::get_id();
  }
};

void ControlReader::State::Wake() const {
  uint64_t one = 1;
  // Only an interrupted write is repeated. The eventfd does not block, and a write refused because
  // the counter is full needs no retry: the descriptor is already readable, which is all a wake
  // has to achieve.
  while (write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ControlReader::State::Add(const std::shared_ptr<Control>& c) {
  bool post = false;
  {
    std::lock_guard<std::mutex> l(mu);
    clients[c->out_.get()] = c;
    ++version;
    // Set under mu before the loop is posted, so of two clients added at once just one posts it.
    // The other finds running set and wakes the poll instead.
    if (!running) running = post = true;
  }
  if (!post) {
    Wake();
    return;
  }
  StartLoop();
}

void ControlReader::State::StartLoop() {
  // The shared pointer captured by both callbacks keeps the State alive until whichever one runs
  // has finished, even if the reader object is gone by then.
  auto self = shared_from_this();
  clock::PostOrElse(
      *executor, [self] { self->Loop(); }, [self] { self->Abandon(); });
}

void ControlReader::State::Abandon() {
  // Repeats because running stays true meanwhile: a client added during a pass only sends a wake
  // and posts no loop, so the next pass has to pick it up.
  for (;;) {
    std::map<int, std::shared_ptr<Control>> left;
    {
      std::lock_guard<std::mutex> l(mu);
      // A loop that cannot run ends whatever holds are out: nobody would read for them.
      if (EndedIfIdle(true)) return;
      left.swap(clients);
      ++version;
    }
    // Done outside mu, because Finish takes the client's own lock and runs its end callback, which
    // may call back into this reader.
    for (auto& [_, c] : left) {
      KillGroup(c->pid_);
      c->Finish();
    }
  }
}

void ControlReader::State::Loop() {
  {
    std::lock_guard<std::mutex> l(mu);
    loop_thread = std::this_thread::get_id();
  }
  // The three vectors run in parallel: index 0 is the wake descriptor, then come the clients, then
  // the watches. For a given index, a non-null client or a non-zero token tells which kind it is.
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Control>> cs;
  std::vector<uint64_t> tokens;  // the watch at that place, or 0
  uint64_t seen = 0;
  // A loop started by KeepRunning can find version still 0, equal to seen. Without this flag the
  // list would stay empty, without even the wake descriptor, and the poll below would not return.
  bool first = true;
  // Left unwritten: only the pages a read has reached become resident, so a loop over idle clients
  // (a prompt now and then) does not hold the whole of a burst's buffer.
  constexpr size_t kReadBytes = 65536;
  std::unique_ptr<char[]> buf(new char[kReadBytes]);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (EndedIfIdle()) return;
      if (first || version != seen) {
        first = false;
        seen = version;
        // The list is a snapshot whose shared pointers keep clients alive while poll and the reads
        // run without mu.
        fds.assign(1, pollfd{wake.get(), POLLIN, 0});
        cs.assign(1, nullptr);
        tokens.assign(1, 0);
        for (auto& [fd, c] : clients) {
          fds.push_back(pollfd{fd, POLLIN, 0});
          cs.push_back(c);
          tokens.push_back(0);
        }
        for (auto& [token, w] : watches) {
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          cs.push_back(nullptr);
          tokens.push_back(token);
        }
      }
    }
    // There is no timeout, so a change made on another thread takes effect only through Wake.
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Abandon();
      return;
    }
    if (fds[0].revents) {
      // Reading sets the eventfd's counter back to zero; otherwise the next poll would return at
      // once, again and again. Several wakes before this read merge into one, which is enough
      // because the state is looked at afresh.
      uint64_t count;
      (void)!read(wake.get(), &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (tokens[i]) {
        // A watch that is still the same one (not taken back, its number not given to another) fires once.
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> l(mu);
          auto w = watches.find(tokens[i]);
          if (w != watches.end() && w->second.fd == fds[i].fd && !(fds[i].revents & POLLNVAL)) {
            // Moved out and erased under mu, then called after the lock is released, so fn may
            // itself call Watch or Unwatch.
            fn = std::move(w->second.fn);
            watches.erase(w);
            ++version;
          }
        }
        fds[i].events = 0;
        tokens[i] = 0;
        if (fn) fn();
        continue;
      }
      auto& c = cs[i];
      if (!c) continue;
      // One read per client per pass, at most 65536 bytes, so a client with a long burst does not
      // hold up the others; poll reports the remainder again.
      ssize_t got = read(fds[i].fd, buf.get(), kReadBytes);
      if (got > 0) {
        c->Feed(std::string_view(buf.get(), static_cast<size_t>(got)));
        continue;
      }
      // Nothing to read yet, so the client stays. A read of 0 or another error counts as the end
      // of its output.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      {
        std::lock_guard<std::mutex> l(mu);
        // Removed before Finish, so by the time a waiter or an end callback learns of the end,
        // Clients no longer counts this one.
        clients.erase(fds[i].fd);
        ++version;
      }
      c->Finish();
      // Its descriptor stays open (and unread) in `fds` only until the list is built again.
      c.reset();
      fds[i].events = 0;
    }
  }
}

ControlReader::ControlReader(std::shared_ptr<clock::Executor> executor) : s_(std::make_shared<State>()) {
  s_->executor = executor ? std::move(executor) : clock::DefaultExecutor();
  // Failure is not reported here: the descriptor is left unset and Attach checks it. Non-blocking,
  // so neither draining nor waking can stall.
  s_->wake = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ControlReader::~ControlReader() { Shutdown(); }

void ControlReader::Shutdown() {
  std::vector<std::shared_ptr<Control>> left;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    for (auto& [_, c] : s_->clients) left.push_back(c);
  }
  // Killing only makes the output end; the loop then sees that, reaps the process and drops the
  // client, which is why the entries stay in the map here.
  for (auto& c : left) KillGroup(c->pid_);
  // On the loop's own thread the wait below could not end, as the loop cannot finish while it is
  // inside this call.
  if (s_->OnLoop()) return;
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return !s_->running; });
}

std::shared_ptr<void> ControlReader::KeepRunning() {
  bool post = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->holds;
    if (!s_->running) s_->running = post = true;
  }
  if (post) s_->StartLoop();
  auto state = s_;
  // The token holds a null pointer, so testing it as a boolean gives false even while the hold is
  // in force. The deleter still runs when the last copy goes, and wakes the loop to check again
  // whether it is idle.
  return std::shared_ptr<void>(nullptr, [state](void*) {
    {
      std::lock_guard<std::mutex> l(state->mu);
      --state->holds;
    }
    state->Wake();
  });
}

uint64_t ControlReader::Watch(int fd, std::function<void()> fn) {
  if (fd < 0 || !fn) return 0;
  uint64_t token;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    // Counting starts at 1, which leaves 0 free to mean "no watch", both in the return value and
    // in the loop's token list.
    token = ++s_->next_watch;
    s_->watches[token] = State::Watched{fd, std::move(fn)};
    ++s_->version;
  }
  s_->Wake();
  return token;
}

// A fired or unknown token is ignored. Once the loop has taken fn out of the map it runs
// regardless, so fn may still be running when this returns.
void ControlReader::Unwatch(uint64_t token) {
  if (!token) return;
  bool had;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    had = s_->watches.erase(token) > 0;
    if (had) ++s_->version;
  }
  if (had) s_->Wake();
}

size_t ControlReader::Clients() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->clients.size();
}

std::shared_ptr<ControlReader> DefaultControlReader() {
  // Never destroyed: clients of it may end at any time before the process does.
  static auto* reader = new std::shared_ptr<ControlReader>(std::make_shared<ControlReader>(nullptr));
  return *reader;
}

Control::Control(OutputFn on_output, NoticeFn on_notice)
    : on_output_(std::move(on_output)), on_notice_(std::move(on_notice)) {}

Control::~Control() = default;

base::Result<std::shared_ptr<Control>> Control::Attach(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env,
                                                       const std::string& dir, OutputFn on_output,
                                                       NoticeFn on_notice,
                                                       std::shared_ptr<ControlReader> reader) {
  if (argv.empty()) return base::Fail("workbench: tmux attach needs a command line");
  if (!reader) reader = DefaultControlReader();
  if (!reader->s_->wake) return base::Fail(base::PathError("eventfd", "control reader", errno));
  std::shared_ptr<Control> c(new Control(std::move(on_output), std::move(on_notice)));
  auto first = std::make_shared<Slot>();
  // tmux answers the attach itself with a reply block that no Do asked for. This slot, queued
  // before the process starts, takes it; otherwise the first command would receive it and later
  // replies would be off by one.
  c->waiters_.push_back(first);
  ProcSpec spec{argv, env, dir, /*pipe_in=*/true, /*pipe_out=*/true, /*err_to_out=*/false};
  auto child = Spawn(spec);
  if (!child) return base::Fail(child.error());
  c->pid_ = child->pid;
  c->in_ = std::move(child->in);
  c->out_ = std::move(child->out);
  int flags = fcntl(c->out_.get(), F_GETFL);
  // The loop serves all its clients on one thread, so a read that blocked on this pipe would stop
  // the others too.
  if (flags >= 0) fcntl(c->out_.get(), F_SETFL, flags | O_NONBLOCK);
  c->reader_ = reader->s_;
  // The parser belongs to this Control, so a plain pointer cannot outlive it, while a shared one
  // would form a cycle and keep the client from being freed.
  Control* raw = c.get();
  c->parser_ = std::make_unique<ControlParser>([raw](Reply r) { raw->Deliver(std::move(r)); }, c->on_output_,
                                               c->on_notice_);
  // The loop may call Feed as soon as this runs, so the pid, the descriptors and the parser must
  // be in place first.
  reader->s_->Add(c);
  std::unique_lock<std::mutex> l(c->mu_);
  bool got = c->cv_.wait_for(l, std::chrono::seconds(10), [&] { return first->has || c->done_; });
  if (!got) {
    // Close takes mu_ itself, so it has to be released on this path and on the failing ones below.
    l.unlock();
    c->Close();
    return base::Fail("workbench: tmux attach timed out");
  }
  if (first->has) {
    if (first->reply.err) {
      auto lines = first->reply.lines;
      l.unlock();
      c->Close();
      return base::Fail(CommandError("attach", lines));
    }
    return c;
  }
  l.unlock();
  c->Close();
  return base::Fail(kErrControlClosed);
}

// Runs inside Feed, through the parser. It only stores the reply, so no waiter is woken before the
// chunk is fully parsed.
void Control::Deliver(Reply r) { held_.push_back(std::move(r)); }

// A read may end in the middle of a line: after "%beg" nothing is parsed and the text waits in
// pending_, and "in 1 2 0\n" then completes "%begin 1 2 0". Callbacks for output and notices run
// here with no lock held.
void Control::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    parser_->Line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  // The replies read are handed over once the rest of what came with them is read: a key's echo may
  // come in the same read as its send-keys' end, and then goes out to the face before the waiting
  // caller is woken. The waiter is woken after the lock is let go, so that it does not wake only to
  // wait for it.
  for (auto& r : held_) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A block that nobody queued a slot for is dropped.
      if (waiters_.empty()) continue;
      auto slot = waiters_.front();
      waiters_.pop_front();
      slot->has = true;
      slot->reply = std::move(r);
    }
    // Callers share one condition variable, so all are woken and each checks its own slot; waking
    // just one could pick the wrong caller.
    cv_.notify_all();
  }
  held_.clear();
}

void Control::Finish() {
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    // Collects the exit status without blocking if the process has already ended. A result of 0
    // means it is still running.
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      // Its output has ended, so it has nothing more to say; the loop must not wait for its exit.
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    for (auto& slot : waiters_) {
      slot->has = true;
      // Callers still waiting get an error reply with this exact text, which Do recognises and
      // turns back into kErrControlClosed.
      slot->reply = Reply{{kErrControlClosed.Text()}, true};
    }
    waiters_.clear();
    reader_done_ = true;
    // Swapped out under the lock and called after it, so the callback runs once and may use
    // methods that take mu_, such as Done.
    end.swap(on_end_);
    cv_.notify_all();
  }
  if (end) end();
}

void Control::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Testing done_ under the lock Finish uses means fn is either stored in time for Finish to
    // find or called below, not both and not neither. One callback is kept: a second call before
    // the end replaces the first.
    if (!done_) {
      on_end_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

bool Control::OnReaderLoop() const { return reader_ && reader_->OnLoop(); }

base::Result<std::vector<std::string>> Control::Do(std::string_view cmd, std::chrono::milliseconds limit) {
  // tmux would take a line break as the end of one command and the start of another, giving two
  // replies for one slot and shifting those of later commands.
  if (cmd.find('\n') != std::string_view::npos || cmd.find('\r') != std::string_view::npos) {
    return base::Fail("workbench: tmux command has a line break");
  }
  if (limit.count() <= 0) limit = std::chrono::seconds(10);
  // Its reply could only be read by the loop that would be waiting here.
  if (OnReaderLoop()) return base::Fail("workbench: a tmux command cannot wait inside an output callback");
  auto slot = std::make_shared<Slot>();
  std::unique_lock<std::mutex> l(mu_);
  if (done_ || !in_) return base::Fail(kErrControlClosed);
  // Queued and written under one lock, so the order of slots matches the order in which tmux reads
  // the commands, even with several callers.
  waiters_.push_back(slot);
  std::string line(cmd);
  line += '\n';
  if (!base::WriteNoSigpipe(in_.get(), line)) return base::Fail(kErrControlClosed);
  bool got = cv_.wait_for(l, limit, [&] { return slot->has || done_; });
  if (!got) return base::Failf("workbench: tmux {} timed out", FirstWord(cmd));
  if (!slot->has) return base::Fail(kErrControlClosed);
  Reply r = std::move(slot->reply);
  if (!r.err) return r.lines;
  if (r.lines.size() == 1 && r.lines[0] == kErrControlClosed.Text()) return base::Fail(kErrControlClosed);
  return base::Fail(CommandError(cmd, r.lines));
}

bool Control::Done() const {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

// A wait of zero just reports the present state.
bool Control::WaitDone(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, wait, [&] { return reader_done_; });
}

// A second call is harmless: once reader_done_ is set, the wait returns at once. The caller must
// not hold mu_.
void Control::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Control clients leave when their input ends. From here on Do fails with kErrControlClosed,
    // because it tests in_ under the same lock.
    in_.reset();
  }
  if (OnReaderLoop()) {
    // The loop sees the end once the callback it runs returns.
    KillGroup(pid_);
    return;
  }
  if (!WaitDone(std::chrono::seconds(2))) {
    KillGroup(pid_);
    std::unique_lock<std::mutex> l(mu_);
    // Needs no limit: the kill ends the client's output, and the loop answers that with Finish,
    // which sets reader_done_.
    cv_.wait(l, [&] { return reader_done_; });
  }
}

}  // namespace quiv::workbench
