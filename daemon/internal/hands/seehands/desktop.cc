#include "internal/hands/seehands/desktop.h"

#include <cstdlib>

#include "internal/hands/oshands/oshands.h"

namespace quiv::seehands {

namespace {

// What a password manager puts beside a secret it copies; the desktops' clipboard managers skip it.
constexpr const char* kConcealedHint = "x-kde-passwordManagerHint";
constexpr int64_t kTypesMax = 16384;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// Both programs say so in their own words when the clipboard has no owner or nothing in it.
bool SaysEmpty(const std::string& output) {
  for (const char* words :
       {"Nothing is copied", "No selection", "No suitable type", "target STRING not available",
        "target UTF8_STRING not available", "target TARGETS not available"}) {
    if (output.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

DesktopClipboard::DesktopClipboard(DesktopClipboardConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.runner) cfg_.runner = std::make_shared<acthand::ExecRunner>();
  if (cfg_.env.empty()) cfg_.env = acthand::ArgvOpener::Environment();
}

DesktopClipboardConfig DesktopClipboard::FromEnvironment() {
  DesktopClipboardConfig cfg;
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) cfg.wayland_display = w;
  if (const char* x = std::getenv("DISPLAY")) cfg.x_display = x;
  return cfg;
}

std::string DesktopClipboard::TextType(const std::vector<std::string>& offered) {
  for (const char* want : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"}) {
    for (const auto& t : offered) {
      if (t == want) return t;
    }
  }
  return "";
}

base::Result<acthand::Out> DesktopClipboard::Run(const base::Context& ctx, std::vector<std::string> argv,
                                                 int64_t max) {
  acthand::Spec spec;
  spec.argv = std::move(argv);
  spec.env = cfg_.env;
  spec.timeout = cfg_.timeout;
  spec.max_output = max;
  spec.name = "clipboard";
  auto out = cfg_.runner->Run(ctx, spec);
  if (!out) {
    if (ctx.Done()) return base::Fail(out.error());
    // The program is not installed or would not start: this desktop cannot be read.
    return base::Fail(oshands::kErrUnsupported.Wrap(out.error().Text()));
  }
  if (out->timed_out) return base::Fail(oshands::kErrTimeout);
  return out;
}

base::Result<Clip> DesktopClipboard::Read(const base::Context& ctx) {
  std::vector<std::string> list, read;
  bool wayland = !cfg_.wayland_display.empty();
  if (wayland) {
    list = {cfg_.wl_paste, "--list-types"};
    read = {cfg_.wl_paste, "--no-newline", "--type"};
  } else if (!cfg_.x_display.empty()) {
    list = {cfg_.xclip, "-selection", "clipboard", "-o", "-target", "TARGETS"};
    read = {cfg_.xclip, "-selection", "clipboard", "-o", "-target"};
  } else {
    return base::Fail(oshands::kErrUnsupported);
  }
  auto types = Run(ctx, list, kTypesMax);
  if (!types) return base::Fail(types.error());
  if (types->exit_code != 0) {
    if (SaysEmpty(types->output)) return base::Fail(oshands::kErrClipboardEmpty);
    return base::Fail("seehands: the clipboard program failed with " + std::to_string(types->exit_code));
  }
  std::vector<std::string> offered = Lines(types->output);
  for (const auto& t : offered) {
    if (t == kConcealedHint) return base::Fail(oshands::kErrClipboardConcealed);
  }
  std::string type = TextType(offered);
  if (type.empty()) return base::Fail(oshands::kErrClipboardEmpty);
  read.push_back(type);
  // One byte over the limit tells a long clip from one of exactly the limit.
  auto text = Run(ctx, read, static_cast<int64_t>(kLookTextLimit) + 1);
  if (!text) return base::Fail(text.error());
  if (text->exit_code != 0) {
    if (SaysEmpty(text->output)) return base::Fail(oshands::kErrClipboardEmpty);
    return base::Fail("seehands: the clipboard program failed with " + std::to_string(text->exit_code));
  }
  Clip clip;
  clip.text = std::move(text->output);
  clip.truncated = text->truncated;
  return clip;
}

}  // namespace quiv::seehands
