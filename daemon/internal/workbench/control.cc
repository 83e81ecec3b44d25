#include "internal/workbench/control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "internal/workbench/proc.h"

namespace quiv::workbench {
namespace {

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

std::string HexArgs(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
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
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string FirstWord(std::string_view cmd) {
  size_t sp = cmd.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::string(cmd);
  return std::string(cmd.substr(0, sp));
}

std::string DecodeOctal(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out += static_cast<char>(v & 0xff);
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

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

ControlParser::ControlParser(std::function<void(Reply)> on_reply, OutputFn on_output, NoticeFn on_notice)
    : on_reply_(std::move(on_reply)), on_output_(std::move(on_output)), on_notice_(std::move(on_notice)) {}

void ControlParser::Notice(std::string_view word, std::string_view rest) {
  if (word == "%output") {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    if (on_output_) on_output_(rest.substr(0, sp), DecodeOctal(rest.substr(sp + 1)));
    return;
  }
  if (word == "%extended-output") {
    size_t sep = rest.find(" : ");
    if (sep == std::string_view::npos) return;
    size_t sp = rest.find(' ');
    if (on_output_) on_output_(rest.substr(0, sp), DecodeOctal(rest.substr(sep + 3)));
    return;
  }
  if (on_notice_) on_notice_(word, rest);
}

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
  if ((word == "%end" || word == "%error") && SecondField(rest) == number_) {
    Reply r{std::move(lines_), word == "%error"};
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

Control::Control(OutputFn on_output, NoticeFn on_notice)
    : on_output_(std::move(on_output)), on_notice_(std::move(on_notice)) {}

Control::~Control() = default;

base::Result<std::shared_ptr<Control>> Control::Attach(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env,
                                                       const std::string& dir, OutputFn on_output,
                                                       NoticeFn on_notice,
                                                       std::shared_ptr<clock::Executor> executor) {
  if (argv.empty()) return base::Fail("workbench: tmux attach needs a command line");
  std::shared_ptr<Control> c(new Control(std::move(on_output), std::move(on_notice)));
  auto first = std::make_shared<Slot>();
  c->waiters_.push_back(first);
  ProcSpec spec{argv, env, dir, /*pipe_in=*/true, /*pipe_out=*/true, /*err_to_out=*/false};
  auto child = Spawn(spec);
  if (!child) return base::Fail(child.error());
  c->pid_ = child->pid;
  c->in_ = std::move(child->in);
  c->out_ = std::move(child->out);
  if (!executor) executor = clock::DefaultExecutor();
  std::shared_ptr<Control> self = c;
  clock::PostOrElse(
      *executor, [self] { self->ReadLoop(); },
      [self] {
        // No worker: end the client instead of leaving it unread.
        KillGroup(self->pid_);
        self->out_.reset();
        self->Finish();
      });
  std::unique_lock<std::mutex> l(c->mu_);
  bool got = c->cv_.wait_for(l, std::chrono::seconds(10), [&] { return first->has || c->done_; });
  if (!got) {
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

void Control::Deliver(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  if (waiters_.empty()) return;
  auto slot = waiters_.front();
  waiters_.pop_front();
  slot->has = true;
  slot->reply = std::move(r);
  cv_.notify_all();
}

void Control::ReadLoop() {
  ControlParser parser([this](Reply r) { Deliver(std::move(r)); }, on_output_, on_notice_);
  std::string pending;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = read(out_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      parser.Line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  Finish();
}

void Control::Finish() {
  int status = 0;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  done_ = true;
  for (auto& slot : waiters_) {
    slot->has = true;
    slot->reply = Reply{{kErrControlClosed.Text()}, true};
  }
  waiters_.clear();
  reader_done_ = true;
  cv_.notify_all();
}

base::Result<std::vector<std::string>> Control::Do(std::string_view cmd, std::chrono::milliseconds limit) {
  if (cmd.find('\n') != std::string_view::npos || cmd.find('\r') != std::string_view::npos) {
    return base::Fail("workbench: tmux command has a line break");
  }
  if (limit.count() <= 0) limit = std::chrono::seconds(10);
  auto slot = std::make_shared<Slot>();
  std::unique_lock<std::mutex> l(mu_);
  if (done_ || !in_) return base::Fail(kErrControlClosed);
  waiters_.push_back(slot);
  std::string line(cmd);
  line += '\n';
  if (!WriteNoSigpipe(in_.get(), line)) return base::Fail(kErrControlClosed);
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

bool Control::WaitDone(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, wait, [&] { return reader_done_; });
}

void Control::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    in_.reset();
  }
  if (!WaitDone(std::chrono::seconds(2))) {
    KillGroup(pid_);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reader_done_; });
  }
}

}  // namespace quiv::workbench
