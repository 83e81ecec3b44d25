/*
 * Maps dotted ids to fixed English texts and fills their {name} placeholders with given values.
 * Render gets the text through Lookup, which searches the one shared table, and copies it into a
 * new string while swapping in values. An id that is not in the table comes back as nullopt from
 * both.
 */
#include "pkg/nodecopy/nodecopy.h"

namespace quiv::nodecopy {

const std::map<std::string_view, std::string_view>& Table() {
  // Built on first use and never freed, so references to it stay valid even during static
  // destruction. Keys and texts are views of string literals, so what Lookup returns outlives any
  // caller.
  static const auto* table = new std::map<std::string_view, std::string_view>{
      {"node.hands.caption.click", "Pressing something on the page"},
      {"node.hands.caption.open", "Opening {host}"},
      {"node.hands.caption.openNoHost", "Opening a page"},
      {"node.hands.caption.outside", "That was outside what you allowed. Nothing was done."},
      {"node.hands.caption.read", "Reading the page"},
      {"node.hands.caption.screenshot", "Looking at the page"},
      {"node.hands.caption.scroll", "Scrolling"},
      {"node.hands.caption.type", "Typing into a field"},
      {"node.notify.action.discard", "Discard"},
      {"node.notify.action.dismiss", "Dismiss"},
      {"node.notify.action.open", "Open"},
      {"node.notify.action.reply", "Reply"},
      {"node.notify.app", "Quivlets"},
      {"node.notify.call_missed", "You missed a call from {name}."},
      {"node.notify.companion_reply", "{preview}"},
      {"node.notify.companion_reply_title", "Companion replied"},
      {"node.notify.dm", "A thought arrived from {name}."},
      {"node.notify.draft_ready", "A draft to {recipient} is ready to bless."},
      {"node.notify.hands_card", "Your Companion is asking for your Bless."},
      {"node.notify.reply.placeholder", "Write back"},
      {"node.notify.reply_failed.blocked", "Your reply to {name} did not send: you have blocked them."},
      {"node.notify.reply_failed.locked",
       "Your reply to {name} did not send because your key is locked. Open Quivlets to unlock it."},
      {"node.notify.reply_failed.offline",
       "Your reply to {name} did not send: this computer is offline. Write it again when you are back."},
      {"node.notify.reply_failed.other", "Your reply to {name} did not send."},
      {"node.notify.reply_failed.signed_out",
       "Your reply to {name} did not send: you are signed out on this computer."},
      {"node.notify.reply_failed.someone", "them"},
      {"node.notify.task_finished", "Your Companion finished: {preview}"},
      {"node.notify.wb_needs_you", "A session on your laptop needs you."},
      {"node.notify.whisper", "Your Companion has a whisper for you."},
  };
  return *table;
}

std::optional<std::string_view> Lookup(std::string_view id) {
  const auto& t = Table();
  auto it = t.find(id);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Render(std::string_view id, const Values& values) {
  auto text = Lookup(id);
  if (!text) return std::nullopt;
  // One pass from left to right: a value is inserted once and never scanned again.
  std::string out;
  out.reserve(text->size());
  size_t i = 0;
  while (i < text->size()) {
    size_t open = text->find('{', i);
    // Without another complete pair of braces the loop ends, and the append after it copies the
    // rest unchanged.
    if (open == std::string_view::npos) break;
    size_t close = text->find('}', open + 1);
    if (close == std::string_view::npos) break;
    // In "Opening {host}" open is 8 and close is 13, so the name is the 4 characters from 9:
    // "host".
    std::string_view name = text->substr(open + 1, close - open - 1);
    // A nested "{" starts a new candidate: "{a{b}" keeps "{a" and looks at "{b}".
    size_t inner = name.rfind('{');
    if (inner != std::string_view::npos) {
      out.append(text->substr(i, open + 1 + inner - i));
      i = open + 1 + inner;
      continue;
    }
    out.append(text->substr(i, open - i));
    // The map's transparent comparison lets a string_view be looked up without building a string.
    auto v = values.find(name);
    if (v != values.end()) {
      out.append(v->second);
    } else {
      // The extra 1 keeps the closing brace, so the placeholder is copied whole.
      out.append(text->substr(open, close - open + 1));
    }
    i = close + 1;
  }
  // i is at most the text's size, and substr at exactly the size gives an empty view, so a text
  // ending in a placeholder works too.
  out.append(text->substr(i));
  return out;
}

}  // namespace quiv::nodecopy
