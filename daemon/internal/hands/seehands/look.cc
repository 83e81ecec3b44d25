#include "internal/hands/seehands/look.h"

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/hands/oshands/oshands.h"
#include "internal/hands/seehands/files.h"

namespace quiv::seehands {

namespace {

const base::Error kErrUnknownMode = base::Error::Sentinel("seehands: unknown look mode");

// Text from outside cut to the limit on a character boundary. Bytes that are not UTF-8 become
// U+FFFD first: the answer is JSON and must stay encodable.
std::string Bounded(std::string_view text, bool& truncated) {
  std::string s = base::IsValidUtf8(text) ? std::string(text) : base::ToValidUtf8(text);
  if (s.size() > kLookTextLimit) {
    s = CutRune(s.substr(0, kLookTextLimit));
    truncated = true;
  }
  return s;
}

}  // namespace

std::string Clean(std::string_view text, size_t limit) {
  std::string s = base::ToValidUtf8(text);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  if (s.size() > limit) s = CutRune(s.substr(0, limit));
  return std::string(base::TrimSpace(s));
}

base::Result<hands::Prepared> ScreenLook::Prepare(const base::Context&, const hands::Call&,
                                                  const hands::Env&) {
  hands::Prepared p;
  p.kind = "screen_look";
  return p;
}

base::Status ScreenLook::Run(const base::Context& ctx, const hands::Job&, hands::Output& out) {
  auto look = s_->LookAt(ctx);
  if (!look) {
    const base::Error& e = look.error();
    const char* reason = e.Is(kErrPickerClosed)     ? "picker_closed"
                         : e.Is(kErrLookNotAllowed) ? "not_allowed"
                         : e.Is(kErrNoWayToLook)    ? "unavailable"
                                                    : nullptr;
    if (!reason) return base::Fail(e);
    out.data = {{"looked", false}, {"reason", reason}};
    return {};
  }
  nlohmann::json m = {{"looked", true}, {"mode", look->mode}};
  if (std::string app = Clean(look->app, kAppLimit); !app.empty()) m["app"] = app;
  if (std::string title = Clean(look->title, kTitleLimit); !title.empty()) m["window_title"] = title;
  if (!look->picture_because.empty()) {
    nlohmann::json because = nlohmann::json::array();
    for (const auto& b : look->picture_because) because.push_back(base::ToValidUtf8(b));
    m["picture_because"] = std::move(because);
  }
  if (look->mode == "text" || look->mode == "ocr") {
    bool truncated = look->truncated;
    std::string text = Bounded(look->text, truncated);
    out.tainting = !base::TrimSpace(text).empty();
    out.bytes = static_cast<int64_t>(text.size());
    out.objects = 1;
    m["text"] = std::move(text);
    m["truncated"] = truncated;
    out.data = std::move(m);
    return {};
  }
  if (look->mode == "picture") {
    auto fit = FitPicture(look->image, look->mime, kPictureLimit);
    if (!fit) {
      out.data = {{"looked", false}, {"reason", "picture_unusable"}};
      return {};
    }
    out.tainting = true;
    out.bytes = static_cast<int64_t>(fit->bytes.size());
    out.objects = 1;
    m["image"] = {{"mime", fit->mime}, {"data", base::Base64StdEncode(fit->bytes)}};
    out.data = std::move(m);
    return {};
  }
  return base::Fail(kErrUnknownMode);
}

base::Result<hands::Prepared> ClipboardRead::Prepare(const base::Context&, const hands::Call&,
                                                     const hands::Env&) {
  hands::Prepared p;
  p.kind = "clipboard_read";
  return p;
}

base::Status ClipboardRead::Run(const base::Context& ctx, const hands::Job&, hands::Output& out) {
  auto clip = c_->Read(ctx);
  if (!clip) {
    const base::Error& e = clip.error();
    if (e.Is(oshands::kErrClipboardConcealed)) {
      out.data = {{"read", false}, {"skipped", "concealed"}};
    } else if (e.Is(oshands::kErrClipboardEmpty)) {
      out.data = {{"read", false}, {"empty", true}};
    } else if (e.Is(oshands::kErrUnsupported) || e.Is(oshands::kErrClipboardDenied) ||
               e.Is(oshands::kErrDeclined)) {
      out.data = {{"read", false}, {"reason", "unavailable"}};
    } else {
      return base::Fail(e);
    }
    return {};
  }
  bool truncated = clip->truncated;
  std::string text = Bounded(clip->text, truncated);
  if (base::TrimSpace(text).empty()) {
    out.data = {{"read", false}, {"empty", true}};
    return {};
  }
  out.tainting = true;
  out.bytes = static_cast<int64_t>(text.size());
  out.objects = 1;
  out.data = {{"read", true}, {"text", std::move(text)}, {"truncated", truncated}};
  return {};
}

}  // namespace quiv::seehands
