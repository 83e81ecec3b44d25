// Typing into a session: the key names and their bytes, the control-text rule, the shared typing
// step with its settle delay before a submit's Enter, and the laptop's own typing.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/consent/consent.h"

namespace quiv::consent {

std::optional<std::string> KeyBytes(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"1", "1"},         {"n", "n"},
      {"y", "y"},         {"up", "\x1b[A"},
      {"down", "\x1b[B"}, {"right", "\x1b[C"},
      {"left", "\x1b[D"}, {"shift_tab", "\x1b[Z"},
      {"esc", "\x1b"},    {"tab", "\t"},
      {"enter", "\r"},    {"ctrl_c", "\x03"},
      {"ctrl_d", "\x04"}, {"backspace", "\x7f"},
  };
  for (const auto& [k, bytes] : kKeys)
    if (k == name) return std::string(bytes);
  return std::nullopt;
}

bool HasControl(std::string_view text) {
  if (!base::IsValidUtf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

std::chrono::nanoseconds DefaultSettle(size_t text_bytes) {
  auto ms = std::min<size_t>(120 + text_bytes / 4, 600);
  return std::chrono::milliseconds(ms);
}

base::Error LaptopInputError(const std::string& reason) {
  return base::Error::WithPayload("workbench: input refused: " + reason, ErrLaptopInput{reason});
}

base::Result<Typed> Consent::TypeIntoAs(const std::string& sid, uint64_t gen, const std::string& text,
                                        const std::vector<std::string>& key_bytes, bool submit, bool laptop,
                                        bool* sent_before_error) {
  Typed out;
  auto fail = [&](const base::Error& e) -> base::Result<Typed> {
    if (sent_before_error) *sent_before_error = out.sent;
    return base::Fail(e);
  };
  if (!text.empty()) {
    if (auto st = cfg_.sessions->SendBytes(sid, text); !st) return fail(st.error());
    out.sent = true;
  }
  for (const auto& k : key_bytes) {
    if (auto st = cfg_.sessions->SendBytes(sid, k); !st) return fail(st.error());
    out.sent = true;
  }
  if (!submit) return out;
  auto delay = cfg_.settle ? cfg_.settle(text.size()) : DefaultSettle(text.size());
  if (cfg_.wait) {
    cfg_.wait(delay);
  } else {
    (void)clk_->After(delay)->Wait();
  }
  if (cfg_.prompts->PromptGen(sid) != gen || !cfg_.prompts->PendingPrompts(sid).empty()) {
    out.held_reason = "enter_dropped";
    return out;
  }
  if (!laptop) {
    bool locked_out = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      locked_out = paused_ || (locked_ && !st_.drive_while_locked);
    }
    if (cfg_.prompts->TypingPaused(sid) || locked_out) {
      out.held_reason = "enter_dropped";
      return out;
    }
  }
  if (auto st = cfg_.sessions->SendBytes(sid, "\r"); !st) return fail(st.error());
  return out;
}

base::Result<Typed> Consent::LaptopInput(const std::string& sid, const std::string& text,
                                         const std::vector<std::string>& keys, bool submit) {
  if (sid.empty() || (text.empty() && keys.empty()) || keys.size() > kMaxInputKeys)
    return base::Fail(LaptopInputError("bad_message"));
  if (text.size() > kMaxInputText) return base::Fail(LaptopInputError("too_long"));
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->Finished()) return base::Fail(LaptopInputError("unknown_session"));
  uint64_t gen = cfg_.prompts->PromptGen(sid);
  if (!cfg_.prompts->PendingPrompts(sid).empty() || rec->state == "needs_you") {
    Rec("typed", "laptop", sid, "", 0, "refused", "prompt_pending");
    return Typed{false, "prompt_pending"};
  }
  if (HasControl(text)) {
    Rec("typed", "laptop", sid, "", 0, "refused", "control_text");
    return base::Fail(LaptopInputError("control_text"));
  }
  std::vector<std::string> bytes;
  int64_t count = static_cast<int64_t>(text.size());
  for (const auto& k : keys) {
    if (k == "enter" && !text.empty()) return base::Fail(LaptopInputError("bad_message"));
    auto b = KeyBytes(k);
    if (!b) return base::Fail(LaptopInputError("bad_message"));
    count += static_cast<int64_t>(b->size());
    bytes.push_back(std::move(*b));
  }
  auto typed = TypeIntoAs(sid, gen, text, bytes, submit, true);
  if (!typed) return base::Fail(LaptopInputError("unknown_session"));
  Rec("typed", "laptop", sid, "", count, "ok", typed->held_reason);
  // Clearing the session's stranded mark belongs to the release queue, which this version lacks.
  return *typed;
}

}  // namespace quiv::consent
