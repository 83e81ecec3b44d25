// The tool operations: what each tool does with the parts of this package, and the keys of each
// result.
#include "internal/handscore/handsos/handsos.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/handscore/handsos/a11y.h"
#include "internal/handscore/handsos/x11.h"

#ifndef QUIV_SHORTCUTS_BIN
#define QUIV_SHORTCUTS_BIN "/usr/bin/shortcuts"
#endif

namespace quiv::handsos {

using handscore::Json;
using handscore::Refuse;

namespace {

constexpr auto kLookLifetime = std::chrono::seconds(600);
constexpr size_t kMinAccessibleChars = 12;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string CaptureId() {
  // "cap-" and eight hexadecimal digits of a fresh random UUID.
  return "cap-" + base::RandomHex(4);
}

}  // namespace

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty() && home.front() == '/') return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

Config FromEnvironment() {
  Config c;
  c.home = HomeFolder();
  c.data_home = Env("XDG_DATA_HOME");
  c.display = Env("DISPLAY");
  c.shortcuts_program = QUIV_SHORTCUTS_BIN;
  c.tmpdir = Env("TMPDIR");
  if (c.tmpdir.empty() || c.tmpdir.front() != '/') c.tmpdir = "/tmp";
  c.clock = clock::Real();
  return c;
}

LinuxHandsOS::LinuxHandsOS(Config cfg)
    : cfg_(std::move(cfg)),
      shortcuts_(ShortcutsConfig{cfg_.shortcuts_program, cfg_.tmpdir}),
      trash_(TrashConfig{cfg_.home, cfg_.data_home, ::getuid()}) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  // Only the empty state: the display is opened when the loop starts.
  desk_ = std::make_unique<X11Desk>(X11Config{cfg_.display, cfg_.picker_timeout, cfg_.convert_timeout});
}

LinuxHandsOS::~LinuxHandsOS() = default;

void LinuxHandsOS::RunLoop() { desk_->Run(); }

ToolResult LinuxHandsOS::PictureOut(Json result, const Rgb& picture, int max_edge) {
  auto jpeg = Jpeg(picture, max_edge);
  if (!jpeg) return Refuse("capture_failed", "the picture could not be made");
  result["mode"] = "picture";
  handscore::ToolOutput out;
  out.json = std::move(result);
  out.image = handscore::Image{std::move(*jpeg), "image/jpeg"};
  return out;
}

ToolResult LinuxHandsOS::Look(handscore::LookPrefer prefer, int max_edge, int max_text_bytes) {
  auto shot = desk_->Pick(max_edge);
  if (!shot) return tl::unexpected(shot.error());
  if (!*shot) return handscore::ToolOutput{{{"cancelled", true}}, std::nullopt};
  auto picture = std::make_shared<const Rgb>(std::move((*shot)->picture));
  std::string id = CaptureId();
  {
    std::lock_guard lock(mu_);
    last_ = Last{id, picture, cfg_.clock->Now()};
  }
  const auto& s = **shot;
  Json result = {{"capture_id", id}, {"width", picture->width}, {"height", picture->height}};
  if (s.app) result["app"] = base::ToValidUtf8(*s.app);
  if (s.title) result["window_title"] = base::ToValidUtf8(*s.title);
  if (prefer == handscore::LookPrefer::kPicture) return PictureOut(std::move(result), *picture, max_edge);

  // The window's own text first, when toolkits expose their trees and the window names its process.
  if (AccessibilityEnabled() && s.pid) {
    auto own = ReadWindowText(*s.pid, s.title, max_text_bytes);
    if (own && handscore::GraphemeCount(own->text) >= kMinAccessibleChars) {
      result["mode"] = "text";
      result["text"] = own->text;
      result["truncated"] = own->truncated;
      return handscore::ToolOutput{std::move(result), std::nullopt};
    }
  } else {
    result["ax"] = "not_granted";
  }
  auto read = ReadText(*picture, max_text_bytes, cfg_.tessdata);
  if (read && !read->text.empty()) {
    auto need = handscore::ScriptsNeedingPicture(read->text, SupportedScripts(cfg_.tessdata));
    if (need.empty()) {
      result["mode"] = "ocr";
      result["text"] = read->text;
      result["truncated"] = read->truncated;
      result["languages"] = read->languages;
      return handscore::ToolOutput{std::move(result), std::nullopt};
    }
    result["picture_because"] = need;
  }
  return PictureOut(std::move(result), *picture, max_edge);
}

ToolResult LinuxHandsOS::Ocr(const std::optional<std::string>& capture_id, int max_text_bytes) {
  std::optional<Last> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (!last || cfg_.clock->Now() - last->at >= kLookLifetime)
    return Refuse("no_capture", "there is no look to read yet");
  if (capture_id && *capture_id != last->id) return Refuse("no_capture", "that look is gone");
  auto read = ReadText(*last->picture, max_text_bytes, cfg_.tessdata);
  if (!read) return tl::unexpected(read.error());
  auto need = handscore::ScriptsNeedingPicture(read->text, SupportedScripts(cfg_.tessdata));
  if (need.empty())
    return handscore::ToolOutput{{{"capture_id", last->id},
                                  {"text", read->text},
                                  {"truncated", read->truncated},
                                  {"languages", read->languages}},
                                 std::nullopt};
  return PictureOut({{"capture_id", last->id}, {"picture_because", need}}, *last->picture,
                    handscore::Limits::kDefaultMaxEdge);
}

ToolResult LinuxHandsOS::ClipboardRead(int max_bytes) {
  std::vector<handscore::ClipItem> items;
  if (auto item = desk_->ReadClipboard()) items.push_back(std::move(*item));
  auto pick = handscore::PickClipboardText(items, max_bytes);
  switch (pick.kind) {
    case handscore::ClipPick::kConcealed:
      return handscore::ToolOutput{{{"skipped", "concealed"}}, std::nullopt};
    case handscore::ClipPick::kEmpty:
      return handscore::ToolOutput{{{"text", ""}, {"empty", true}}, std::nullopt};
    case handscore::ClipPick::kText:
      break;
  }
  return handscore::ToolOutput{{{"text", pick.text}, {"truncated", pick.truncated}}, std::nullopt};
}

ToolResult LinuxHandsOS::Paste(const std::string& text, int restore_after_ms) {
  auto outcome = desk_->Paste(text, std::chrono::milliseconds(restore_after_ms));
  if (outcome.pasted)
    return handscore::ToolOutput{
        {{"pasted", true}, {"chars", handscore::GraphemeCount(text)}, {"restore_after_ms", restore_after_ms}},
        std::nullopt};
  return handscore::ToolOutput{{{"pasted", false}, {"reason", outcome.reason}, {"left_on_clipboard", true}},
                               std::nullopt};
}

ToolResult LinuxHandsOS::Trash(const std::vector<handscore::ScreenedPath>& paths) {
  std::vector<handscore::TrashRow> rows;
  rows.reserve(paths.size());
  for (const auto& p : paths) rows.push_back(trash_.Move(p));
  return handscore::ToolOutput{handscore::TrashRows(rows), std::nullopt};
}

ToolResult LinuxHandsOS::ShortcutsList() {
  auto r = shortcuts_.Exec({"list"}, 30);
  if (!r) return tl::unexpected(r.error());
  Json names = Json::array();
  size_t i = 0;
  const std::string& out = r->output;
  while (i <= out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    std::string_view piece(out.data() + i, j - i);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) names.push_back(std::string(piece));
    i = j + 1;
  }
  return handscore::ToolOutput{{{"shortcuts", std::move(names)}}, std::nullopt};
}

ToolResult LinuxHandsOS::ShortcutsRun(const std::string& name, const std::optional<std::string>& input,
                                      int timeout_sec) {
  auto list = ShortcutsList();
  if (!list) return list;
  std::vector<std::string> names;
  if (auto it = list->json.find("shortcuts"); it != list->json.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) names.push_back(n.get<std::string>());
  if (!handscore::ShortcutExists(name, names))
    return Refuse("shortcut_not_found", "no Shortcut by that name");
  auto r = shortcuts_.RunShortcut(name, input, timeout_sec);
  if (!r) return tl::unexpected(r.error());
  return handscore::ToolOutput{{{"ran", r->status == 0},
                                {"exit", r->status},
                                {"output", handscore::TruncateUTF8(r->output, ShortcutsRunner::kMaxOutput)},
                                {"had_input", input.has_value()}},
                               std::nullopt};
}

ToolResult LinuxHandsOS::Permissions(const std::optional<std::string>& request) {
  auto state = desk_->Permissions(request.has_value());
  return handscore::ToolOutput{{{"accessibility", state.accessibility ? "granted" : "denied"},
                                {"post_event", state.post_event ? "granted" : "denied"},
                                {"secure_input", state.secure_input},
                                {"prompted", request.has_value()}},
                               std::nullopt};
}

}  // namespace quiv::handsos
