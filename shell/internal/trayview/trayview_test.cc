/*
 * Checks the tray menu by turning items into short strings and comparing them with the English
 * texts expected for each state. SignedIn gives a connected baseline that the tests then change
 * field by field. Show and ShowAll make label, flags and order visible in one comparison, so a
 * wrong flag fails as clearly as a wrong word. Some checks pick items by index and so depend on
 * the fixed order that Build keeps.
 */
#include "internal/trayview/trayview.h"

#include <gtest/gtest.h>

namespace quiv::trayview {
namespace {

// One item as "id label" plus its flags: E enabled, H hidden, [x]/[ ] a checkbox, --- a separator.
std::string Show(const Item& it) {
  // A separator returns early, so its enabled and hidden flags do not appear in the expected
  // strings.
  if (it.separator) return it.id + " ---";
  std::string s = it.id;
  // An empty label adds no extra space, which is why a hidden wake item reads "wake H".
  if (!it.label.empty()) s += " " + it.label;
  if (it.enabled) s += " E";
  if (it.hidden) s += " H";
  // The box is printed only for checkbox items, so a checked flag on a plain item would not show
  // here.
  if (it.checkbox) s += it.checked ? " [x]" : " [ ]";
  return s;
}

std::vector<std::string> ShowAll(const View& v) {
  std::vector<std::string> out;
  for (const auto& it : Build(v)) out.push_back(Show(it));
  return out;
}

// updates_on stays false here, so with the "idle" state the updates line is hidden unless a test
// turns it on. The drafts count is zero and both wake and hands are off.
View SignedIn() {
  View v;
  v.have_status = true;
  v.auth = "signed_in";
  v.droplet = "connected";
  v.goos = "linux";
  v.summon_key = "option+space";
  v.update.state = "idle";
  return v;
}

TEST(TrayView, StatusKeyTable) {
  struct Row {
    bool have;
    std::string auth, droplet, key;
  };
  // The first row has a signed-in, connected status but no link, and must still read "finding":
  // the link is judged before the rest. The second does the same for sign-in over the droplet. The
  // last five rows hold droplet words that have no line of their own.
  const std::vector<Row> rows = {
      {false, "signed_in", "connected", "menu.status.finding"},
      {true, "signed_out", "connected", "menu.status.out"},
      {true, "", "", "menu.status.out"},
      {true, "signed_in", "connected", "menu.status.on"},
      {true, "signed_in", "away", "menu.status.away"},
      {true, "signed_in", "none", "menu.status.none"},
      {true, "signed_in", "asleep", "menu.status.asleep"},
      {true, "signed_in", "provisioning", "menu.status.provisioning"},
      {true, "signed_in", "no_address", "menu.status.provisioning"},
      {true, "signed_in", "resolving", "menu.status.finding"},
      {true, "signed_in", "connecting", "menu.status.finding"},
      {true, "signed_in", "resting", "menu.status.finding"},
      {true, "signed_in", "unknown", "menu.status.finding"},
      {true, "signed_in", "", "menu.status.finding"},
  };
  for (const auto& r : rows) {
    View v;
    v.have_status = r.have;
    v.auth = r.auth;
    v.droplet = r.droplet;
    // The auth and droplet words are printed on failure, since the rows share one assertion.
    EXPECT_EQ(StatusKey(v), r.key) << r.auth << "/" << r.droplet;
    // The tooltip must match the first menu item in each row, so a change to one alone is caught.
    EXPECT_EQ(Tooltip(v), Build(v)[0].label);
  }
}

TEST(TrayView, FifteenItemsByLinkAndSignIn) {
  View down = SignedIn();
  down.have_status = false;  // the old signed-in status is not shown while the link is down
  // Drafts, hands, wake and canvas are all switched on, so the hidden items below can be hidden
  // only by the missing link.
  down.drafts = 3;
  down.hands_offered = true;
  down.wake_on = true;
  down.immersive = true;
  EXPECT_EQ(ShowAll(down),
            (std::vector<std::string>{"status Finding your Companion\u2026", "sep-a ---",
                                      "open Open Companion (Alt+Space) E", "rooms Open your rooms\u2026 H",
                                      "immersive Enter the canvas H", "drafts 3 drafts are ready to bless H",
                                      "quiet Quiet today H [ ]", "wake H", "hands H", "sep-b ---",
                                      "settings Settings\u2026 E", "updates Check for updates\u2026 H",
                                      "sign-out Sign out H", "sep-c ---", "quit Quit Quivlets E"}));
  // Three drafts are waiting, yet the dot stays off because the status does not count.
  EXPECT_FALSE(Dot(down));

  // Copies the switches from the case above; sign-in is now what hides the items. The empty summon
  // key also drops the brackets from "open", and updates_on shows the updates line although nobody
  // is signed in.
  View out = down;
  out.have_status = true;
  out.auth = "signed_out";
  out.summon_key = "";
  out.updates_on = true;
  EXPECT_EQ(
      ShowAll(out),
      (std::vector<std::string>{
          "status Signed out", "sep-a ---", "open Open Companion E", "rooms Open your rooms\u2026 H",
          "immersive Enter the canvas H", "drafts 3 drafts are ready to bless H", "quiet Quiet today H [ ]",
          "wake H", "hands H", "sep-b ---", "settings Settings\u2026 E", "updates Check for updates\u2026 E",
          "sign-out Sign out H", "sep-c ---", "quit Quit Quivlets E"}));

  // Sets each optional item to its other face: one draft takes the singular text, paused wake
  // offers to resume, and paused hands show without the E flag.
  View in = SignedIn();
  in.drafts = 1;
  in.quiet_today = true;
  in.wake_on = true;
  in.wake_paused = true;
  in.hands_offered = true;
  in.hands_paused = true;
  in.immersive = true;
  in.immersive_key = "shift+super+k";
  EXPECT_EQ(
      ShowAll(in),
      (std::vector<std::string>{
          "status Your Companion is here", "sep-a ---", "open Open Companion (Alt+Space) E",
          "rooms Open your rooms\u2026 E", "immersive Enter the canvas (Shift+Super+K) E",
          "drafts A draft is ready to bless E", "quiet Quiet today E [x]", "wake Resume listening E",
          "hands Hands are paused", "sep-b ---", "settings Settings\u2026 E",
          "updates Check for updates\u2026 H", "sign-out Sign out E", "sep-c ---", "quit Quit Quivlets E"}));
  EXPECT_TRUE(Dot(in));

  // The lines that change with the counts and switches, signed in.
  View none = SignedIn();
  // Index 5 is drafts, 7 is wake and 8 is hands. With their switches off they must be hidden, not
  // missing, or the later indexes would shift.
  auto items = Build(none);
  EXPECT_EQ(Show(items[5]), "drafts No drafts waiting H");
  EXPECT_EQ(Show(items[7]), "wake H");
  EXPECT_EQ(Show(items[8]), "hands H");
  EXPECT_FALSE(Dot(none));
  none.wake_on = true;
  none.hands_offered = true;
  // A negative count must behave as zero: same text, still hidden.
  none.drafts = -4;
  none.immersive = true;
  items = Build(none);
  // Without an immersive key the label carries no brackets, though the item is enabled.
  EXPECT_EQ(Show(items[4]), "immersive Enter the canvas E");
  EXPECT_EQ(Show(items[5]), "drafts No drafts waiting H");
  EXPECT_EQ(Show(items[7]), "wake Pause listening E");
  EXPECT_EQ(Show(items[8]), "hands Pause hands E");
}

TEST(TrayView, UpdatesLineByStateSignedInOrNot) {
  struct Row {
    std::string state, busy;
    bool on;
    std::string want;
  };
  // The "on" column disagrees with the result on purpose in several rows: "off" hides the line
  // even when it is true, and "ready" shows a restart even when it is false. It matters only for
  // "idle", "failed" and the empty state. The "sleep" row proves that an unlisted busy word does
  // not block the restart.
  const std::vector<Row> rows = {
      {"off", "", true, "updates Check for updates\u2026 H"},
      {"checking", "", false, "updates Checking for updates\u2026"},
      {"ready", "hands", false,
       "updates Waiting for your Companion's task to finish. Then press Restart to update."},
      {"required", "call", true, "updates Waiting for your call to end. Then press Restart to update."},
      {"ready", "recording", true,
       "updates Waiting for your recording to finish. Then press Restart to update."},
      {"ready", "workbench", true,
       "updates Waiting for your Workbench session to end. Then press Restart to update."},
      {"ready", "", false, "updates Restart to update E"},
      {"required", "sleep", false, "updates Restart to update E"},
      {"available", "", false, "updates A new version is out \u00b7 See it E"},
      {"installing", "", true, "updates Restarting\u2026"},
      {"downloading", "", true, "updates Downloading a new version\u2026"},
      {"idle", "", true, "updates Check for updates\u2026 E"},
      {"failed", "", false, "updates Check for updates\u2026 H"},
      {"", "", true, "updates Check for updates\u2026 E"},
  };
  for (const auto& r : rows) {
    // Each row runs with and without a status, because the updates line must come out the same
    // either way.
    for (bool signed_in : {true, false}) {
      View v = SignedIn();
      if (!signed_in) v.have_status = false;
      v.update = {r.state, r.busy, false};
      v.updates_on = r.on;
      // Index 11 is the updates item, after the second separator and settings.
      EXPECT_EQ(Show(Build(v)[11]), r.want) << r.state << "/" << r.busy << " signed in " << signed_in;
    }
  }
}

TEST(TrayView, Marks) {
  View v = SignedIn();
  v.drafts = 2;
  v.unread = true;
  // The last field is the mark itself; the state must also allow it, as the next two steps show.
  v.update = {"ready", "", true};
  EXPECT_EQ(MarkOf(v), (Mark{true, true, true}));
  v.update.state = "off";
  EXPECT_EQ(MarkOf(v), (Mark{true, true, false}));
  v.update.state = "";
  EXPECT_EQ(MarkOf(v), (Mark{true, true, false}));
  // Drafts and unread are still set, so signing out alone must clear their two marks.
  v.auth = "signed_out";
  v.update.state = "idle";
  EXPECT_EQ(MarkOf(v), (Mark{false, false, true}));  // the update mark does not need signing in
}

}  // namespace
}  // namespace quiv::trayview
