/*
 * Turns a copy key into English text and fills its named placeholders. The texts sit in a constant
 * array, which gives Entries its order; a hash map built from it on first use serves the lookups
 * of T, Has and Size. T works on its own copy of a text, so the shared table never changes after
 * it is built and can be read from several threads without a lock.
 */
#include "internal/shellcopy/shellcopy.h"

#include <unordered_map>

namespace quiv::shellcopy {
namespace {

// Both views point at string literals, which last as long as the program, so they can be handed
// out without copying.
struct Entry {
  std::string_view key;
  std::string_view text;
};

// The app's English texts. "{name}" marks a placeholder that T fills.
constexpr Entry kEntries[] = {
    {"hands.pick.button", "Share"},
    {"hands.pick.message_read", "Your Companion will be able to read what is in the folder you choose."},
    {"hands.pick.message_write",
     "Your Companion will be able to read in the folder you choose, and write there with your blessing each "
     "time."},
    {"hands.pick.title", "Share a folder with your Companion"},
    {"menu.drafts.many", "{n} drafts are ready to bless"},
    {"menu.drafts.none", "No drafts waiting"},
    {"menu.drafts.one", "A draft is ready to bless"},
    {"menu.hands.pause", "Pause hands"},
    {"menu.hands.paused", "Hands are paused"},
    {"menu.immersive", "Enter the canvas"},
    {"menu.open", "Open Companion"},
    {"menu.quiet", "Quiet today"},
    {"menu.quit", "Quit Quivlets"},
    {"menu.rooms", "Open your rooms…"},
    {"menu.settings", "Settings…"},
    {"menu.sign_out", "Sign out"},
    {"menu.status.asleep", "Resting while this computer sleeps"},
    {"menu.status.away", "Your Companion is out of reach"},
    {"menu.status.finding", "Finding your Companion…"},
    {"menu.status.none", "No Companion connected here yet"},
    {"menu.status.on", "Your Companion is here"},
    {"menu.status.out", "Signed out"},
    {"menu.status.provisioning", "Your Companion is being set up"},
    {"menu.updates", "Check for updates…"},
    {"menu.wake.pause", "Pause listening"},
    {"menu.wake.resume", "Resume listening"},
    {"notify.action.discard", "Discard"},
    {"notify.action.dismiss", "Dismiss"},
    {"notify.action.open", "Open"},
    {"notify.action.reply", "Reply"},
    {"notify.app", "Quivlets"},
    {"notify.call_missed", "You missed a call from {name}."},
    {"notify.companion_reply", "{preview}"},
    {"notify.companion_reply_title", "Companion replied"},
    {"notify.dm", "A thought arrived from {name}."},
    {"notify.draft_ready", "A draft to {recipient} is ready to bless."},
    {"notify.hands_card", "Your Companion is asking for your Bless."},
    {"notify.reply.placeholder", "Write back"},
    {"notify.reply_failed.blocked", "Your reply to {name} did not send: you have blocked them."},
    {"notify.reply_failed.locked",
     "Your reply to {name} did not send because your key is locked. Open Quivlets to unlock it."},
    {"notify.reply_failed.offline",
     "Your reply to {name} did not send: this computer is offline. Write it again when you are back."},
    {"notify.reply_failed.other", "Your reply to {name} did not send."},
    {"notify.reply_failed.signed_out",
     "Your reply to {name} did not send: you are signed out on this computer."},
    {"notify.reply_failed.someone", "them"},
    {"notify.task_finished", "Your Companion finished: {preview}"},
    {"notify.wb_needs_you", "A session on your laptop needs you."},
    {"notify.whisper", "Your Companion has a whisper for you."},
    {"set.login", "Open at login"},
    {"set.login_approval", "One more step: allow Quivlets Node to open at login in your desktop's settings."},
    {"set.login_failed", "Couldn't change that. Nothing was changed."},
    {"set.login_sub", "Your Companion is there when you sit down, with no window until you call it."},
    {"update.auto", "Update automatically"},
    {"update.auto_sub",
     "Quivlets looks once a day and downloads a new version quietly. It goes in the next time you quit. "
     "Quivlets never restarts by itself."},
    {"update.busy_call", "Waiting for your call to end. Then press Restart to update."},
    {"update.busy_hands", "Waiting for your Companion's task to finish. Then press Restart to update."},
    {"update.busy_recording", "Waiting for your recording to finish. Then press Restart to update."},
    {"update.busy_workbench", "Waiting for your Workbench session to end. Then press Restart to update."},
    {"update.check", "Check now"},
    {"update.check_again", "Check again"},
    {"update.checking", "Checking for updates…"},
    {"update.downloading", "Downloading a new version…"},
    {"update.firstrun_login_body",
     "Quivlets Node now opens at login as an icon in the tray, to keep itself up to date. Switch it off with "
     "Open at login in Settings."},
    {"update.firstrun_move_body",
     "Install Quivlets Node from its package and open it from there, so it can update itself and open at "
     "login."},
    {"update.firstrun_move_title", "Install Quivlets Node"},
    {"update.label", "Update"},
    {"update.line_available", "A new version is out"},
    {"update.line_failed", "Quivlets couldn't look for a new version."},
    {"update.line_ready", "A new version is ready"},
    {"update.line_rejected",
     "The download did not pass its check and was not installed. Quivlets will look again."},
    {"update.line_required", "This new version is needed"},
    {"update.not_started", "The update didn't start. Nothing has changed."},
    {"update.restart", "Restart to update"},
    {"update.see_it", "See it"},
    {"update.sends",
     "A check asks {host} for one small file. That address can see this computer's network address, this "
     "app's version and the system's language. Nothing about you or your sanctuary is sent."},
    {"update.tray_installing", "Restarting…"},
    {"update.up_to_date", "You're up to date. Last looked {when}."},
    {"update.updated", "Updated to {version}"},
    {"update.version", "Quivlets {version}"},
    {"update.whats_new", "What's new"},
};

// Built by the first caller; C++ makes other threads wait until a static local is ready. The map
// is never freed, so it can still be read while other static objects are destroyed at exit.
const std::unordered_map<std::string_view, std::string_view>& Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    t->reserve(std::size(kEntries));
    // emplace keeps the first of two entries with the same key, so a duplicate would leave the map
    // smaller than the array.
    for (const auto& e : kEntries) t->emplace(e.key, e.text);
    return t;
  }();
  return *table;
}

// Searches only the text as it was on entry and builds the result apart, so a value that contains
// `from` is not replaced again and the loop ends. With "{version}" replaced by
// "{version}{version}", "Updated to {version}" becomes "Updated to {version}{version}" and stops
// there.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving `pos`, and the loop would never
  // end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // Continues after the match in the old text, not after the value just written to `out`.
    pos = hit + from.size();
  }
  // A match moves `pos` by at least one character, so 0 means there was none and the text can stay
  // as it is.
  if (pos == 0) return;
  // The rest after the last match, which may be empty.
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

// Counts distinct keys, because it asks the map and not the array.
size_t Size() { return Table().size(); }

// Read from the array because an unordered map has no order to keep. The views stay valid after
// the returned vector is gone.
std::vector<std::pair<std::string_view, std::string_view>> Entries() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(std::size(kEntries));
  for (const auto& e : kEntries) out.emplace_back(e.key, e.text);
  return out;
}

// The exact, case-sensitive way to tell whether a key exists; T cannot show it, as it answers an
// unknown key with the key itself.
bool Has(std::string_view key) { return Table().count(key) != 0; }

std::string T(std::string_view key, std::initializer_list<std::string_view> args) {
  // The span only borrows the caller's list, which lives until the call is over; the result is a
  // string of its own and keeps no view of it.
  return T(key, std::span<const std::string_view>(args.begin(), args.size()));
}

// For "notify.draft_ready" with recipient = "{name}" and name = "Ada", the first pair gives "A
// draft to {name} is ready to bless." and the second turns that into "A draft to Ada is ready to
// bless." In the opposite order "{name}" would stay, since its pair had already run.
std::string T(std::string_view key, std::span<const std::string_view> args) {
  const auto& table = Table();
  auto it = table.find(key);
  if (it == table.end()) return std::string(key);
  // A copy, because the table's text is shared by all later calls.
  std::string text(it->second);
  // Kept outside the loop so that its buffer is reused from pair to pair.
  std::string placeholder;
  // Pairs apply in order, each to the text the previous one left, so a value holding a later pair's
  // placeholder is filled too; a last unpaired argument is ignored.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    // The braces are added here, so callers pass bare names such as "n". An empty name gives "{}",
    // which keeps the pattern from ever being empty.
    placeholder.assign("{").append(args[i]).append("}");
    ReplaceAll(text, placeholder, args[i + 1]);
  }
  // Placeholders that no pair named are still in the text, braces included.
  return text;
}

}  // namespace quiv::shellcopy
