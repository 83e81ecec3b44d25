// The built face in the test build of the app, black-box, as a person meets it: a private X display
// and session bus with its accessibility bus and the desktop's tray host, the daemon's test build
// signed in against the test cloud with a running droplet, and the app installed as the shell in a
// root-owned folder. One app start; each flow finds its elements on the accessibility bus by role
// and name, acts through XTest, checks the daemon's answer, and saves a picture of the screen in
// <build>/face-shots/ whose box must carry ink (a view that painted, not a blank window).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::Slurp;
using quiv::testing::Box;
using quiv::testing::Element;
using quiv::testing::Query;

// The texts a person reads, as the face writes them.
constexpr const char* kPanel = "Companion";  // the panel's window title
constexpr const char* kRooms = "Quivlets";   // the rooms window's title
constexpr const char* kResume = "Resume hands";
constexpr const char* kOpenRooms = "Open your rooms";
constexpr const char* kShare = "Share a folder with your Companion…";
constexpr const char* kChooser = "Share a folder with your Companion";
constexpr const char* kHome = "This computer";
constexpr const char* kDown = "Quivlets on this computer is not answering. Trying again…";
constexpr const char* kComposer = "Message your Companion";
constexpr const char* kStop = "Stop";
constexpr const char* kStopped = "Stopped";
constexpr const char* kHoldToSend = "Hold to send";
constexpr const char* kAllowChanges = "Allow changes";
constexpr const char* kReadAndChange = "Can read and change";
constexpr const char* kApprove = "Approve";
constexpr const char* kStopEverything = "Stop everything";
constexpr const char* kLeave = "Leave";
constexpr const char* kHandsRoom = "Hands";
constexpr const char* kHandsChip = "Open the hands room";  // the panel's chip for the hands
constexpr const char* kCanvas = "Quivlets";                // the canvas's window title, as the rooms window's
constexpr const char* kCanvasReply = "Your Companion's reply";
constexpr const char* kTalk = "Talk";
constexpr const char* kOffline = "Offline";  // the status row's word while the link is down

// The private display's size.
constexpr int kScreenW = 1280;
constexpr Box kScreen{0, 0, kScreenW, 900};

class FaceEndToEnd : public quiv::apptest::FaceRig {
 protected:
  json Paused() {
    json st = Call("status.get");
    return st.is_object() && st.contains("result") ? st["result"]["hands"].value("paused", json()) : json();
  }
  // Types a message into the panel's composer and sends it with Return.
  void SendTyped(const std::string& text) {
    auto box = Wait({.window = kPanel, .name = kComposer});
    ASSERT_TRUE(box) << Why(kPanel);
    input_->Click(box->box.CentreX(), box->box.CentreY());
    ASSERT_TRUE(Focused({.window = kPanel, .name = kComposer})) << Why(kPanel);
    ASSERT_TRUE(input_->Type(text));
    ASSERT_TRUE(input_->Key("Return"));
  }
  std::vector<json> ConfigsOf(const std::string& config_type) {
    std::vector<json> out;
    for (auto& f : Gw().FramesOf("config"))
      if (f["data"].value("config_type", "") == config_type) out.push_back(f);
    return out;
  }
  // A write the Companion asks this computer's hands to do, as its gateway sends it.
  std::string WriteCall(const std::string& call_id, const fs::path& path, const std::string& content) {
    json session = FaceCall("session.get");
    const std::string device = session.contains("result") ? session["result"].value("device_id", "") : "";
    EXPECT_FALSE(device.empty()) << session.dump();
    return json{{"type", "client_tool_call"},
                {"id", "turn-" + call_id},
                {"data",
                 {{"call_id", call_id},
                  {"tool_name", "laptop_files_write"},
                  {"turn_id", "turn-" + call_id},
                  {"turn_origin", "app_ws"},
                  {"origin_device", device},
                  {"target_device", device},
                  {"args", {{"path", path.string()}, {"content", content}}}}}}
        .dump();
  }
  // The answer this computer sent for a tool call, when it sent one.
  std::optional<json> ToolResult(const std::string& call_id) {
    for (auto& f : ConfigsOf("client_tool_result"))
      if (f["data"].value("call_id", "") == call_id) return f;
    return std::nullopt;
  }

  // A reply streams in while the tray mark turns; "Stop" aborts it and the mark rests again.
  void StreamTurnsTheMarkAndStopEndsIt() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    const auto streaming = [](const std::string& stage, const std::string& tool) {
      return json{{"type", "progress"}, {"id", "{id}"}, {"data", {{"stage", stage}, {"tool_name", tool}}}}
          .dump();
    };
    const auto chunk = [](const std::string& text) {
      return json{{"type", "stream"}, {"id", "{id}"}, {"data", {{"chunk", text}}}}.dump();
    };
    Gw().Play({{streaming("searching", "web_search"), chunk("The tide is high at six")},
               {quiv::testcloud::CompanionGateway::kHold},
               {chunk(" and low at noon."),
                json{{"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "The tide is high at six."}}}}
                    .dump()}});
    // The gateway's answer to an abort: the turn ends, stopped.
    Gw().On("abort", [](const json& f) -> quiv::testcloud::CompanionGateway::Script {
      const std::string turn = f["data"].value("request_id", "");
      return {{json{
          {"type", "complete"}, {"id", turn}, {"data", {{"text", ""}, {"metadata", {{"aborted", true}}}}}}
                   .dump()}};
    });
    const auto before = Icons();
    const std::string rest = before.empty() ? "" : before.back();
    ASSERT_NO_FATAL_FAILURE(SendTyped("When is the tide"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "The tide is high at six"})) << Why(kPanel);
    // Turning: one frame after another at the host while the reply runs.
    EXPECT_TRUE(Until([&] { return Distinct(before.size()) >= 4; }, 10s))
        << Distinct(before.size()) << " icons since the send\n"
        << Log();
    auto stop = Wait({.window = kPanel, .role = "push button", .name = kStop});
    ASSERT_TRUE(stop) << Why(kPanel);
    EXPECT_GE(Shoot("07-streaming", WindowOf(kPanel)), kPaintedInk);
    input_->Click(stop->box.CentreX(), stop->box.CentreY());
    EXPECT_TRUE(Until([&] { return !Gw().FramesOf("abort").empty(); }, 10s)) << Log();
    EXPECT_TRUE(Wait({.window = kPanel, .contains = kStopped})) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone({.window = kPanel, .role = "push button", .name = kStop}, 10s))
        << Why(kPanel);
    // At rest again: the icon it had before the send, and it stays.
    EXPECT_TRUE(Until(
        [&] {
          auto now = Icons();
          return !now.empty() && now.back() == rest;
        },
        10s))
        << Log();
    const size_t settled = Icons().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Icons().size(), settled) << "the mark still turns after the reply ended";
    EXPECT_GE(Shoot("08-stopped", WindowOf(kPanel)), kPaintedInk);
  }

  // An answer card's news row opens its address through the desktop's opener.
  void NewsRowOpens() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    const json meta = {{"news_data",
                        {{"totalCount", 1},
                         {"articles",
                          {{{"url", "https://news.example.com/harbour-opens"},
                            {"title", "Harbour opens"},
                            {"source", "Daily Post"},
                            {"category", "Local"},
                            {"summary", "The new harbour opened."}}}}}}};
    Gw().Play({{json{
        {"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "Here is the news."}, {"metadata", meta}}}}
                    .dump()}});
    ASSERT_NO_FATAL_FAILURE(SendTyped("Any news"));
    // The row may lie below the conversation's fold: the wheel over the list brings it up, and it
    // is clicked where it shows whole inside the list.
    const Query conversation{.window = kPanel, .role = "list", .name = "Conversation"};
    const Query any_row{
        .window = kPanel, .role = "push button", .contains = "Harbour opens", .showing = false};
    ASSERT_TRUE(Wait(any_row)) << Why(kPanel);
    auto inside = [&]() -> std::optional<Box> {
      auto list = look_->Find(conversation);
      auto row = look_->Find(any_row);
      if (!list || !row) return std::nullopt;
      const Box l = list->box, r = row->box;
      if (r.y < l.y || r.y + r.h > l.y + l.h) return std::nullopt;
      return r;
    };
    std::optional<Box> row;
    for (int i = 0; i < 20 && !(row = inside()); ++i) {
      auto list = look_->Find(conversation);
      if (!list) break;
      input_->Click(list->box.CentreX(), list->box.CentreY(), 5);
      std::this_thread::sleep_for(150ms);
    }
    if (row) {
      std::this_thread::sleep_for(300ms);  // a wheel's scroll comes to rest
      row = inside();
    }
    if (row) {
      EXPECT_GE(Shoot("09-news-card", WindowOf(kPanel)), kPaintedInk);
      input_->Click(row->CentreX(), row->CentreY());
    } else {
      // The list does not scroll it whole into view: as a keyboard user reaches it, Tab until the
      // row has the focus (the page brings a focused element into view), then Return.
      ASSERT_TRUE(input_->FocusWindow(kPanel));
      for (int i = 0; i < 30 && !look_->Find(any_row).value_or(Element{}).focused; ++i)
        ASSERT_TRUE(input_->Key("Tab"));
      ASSERT_TRUE(Focused(any_row)) << Why(kPanel);
      EXPECT_GE(Shoot("09-news-card", WindowOf(kPanel)), kPaintedInk);
      ASSERT_TRUE(input_->Key("Return"));
    }
    EXPECT_TRUE(Until(
        [&] { return Opened().find("https://news.example.com/harbour-opens\n") != std::string::npos; }, 10s))
        << Opened() << Log();
  }

  // What waits lies in a tray of its own scroll between the conversation and the composer. A
  // button of it is brought whole into the tray's view as a keyboard user reaches it: Shift+Tab
  // back from the composer until it has the focus (the page scrolls a focused element into view).
  std::optional<Box> InTray(const Query& q) {
    Query any = q;
    any.showing = false;
    auto whole = [&]() -> std::optional<Box> {
      auto list = look_->Find({.window = kPanel, .role = "list", .name = "Conversation"});
      auto composer = look_->Find({.window = kPanel, .name = kComposer});
      auto e = look_->Find(any);
      if (!list || !composer || !e) return std::nullopt;
      // The tray runs from the list's bottom to the composer's form (a row of padding above the box).
      const int top = list->box.y + list->box.h;
      const int bottom = composer->box.y - 8;
      if (e->box.y >= top && e->box.y + e->box.h <= bottom) return e->box;
      return std::nullopt;
    };
    if (auto b = whole()) return b;
    if (!input_->FocusWindow(kPanel)) return std::nullopt;
    auto composer = look_->Find({.window = kPanel, .name = kComposer});
    if (!composer) return std::nullopt;
    input_->Click(composer->box.CentreX(), composer->box.CentreY());
    for (int i = 0; i < 30 && !look_->Find(any).value_or(Element{}).focused; ++i)
      if (!input_->Key("shift+Tab")) return std::nullopt;
    std::this_thread::sleep_for(300ms);  // the tray's scroll comes to rest
    return whole();
  }

  // A WhatsApp draft of the Companion's, released by a hold on "Hold to send".
  void DraftReleasedByAHold() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    Gw().On("config:wa_send_draft", [](const json& f) -> quiv::testcloud::CompanionGateway::Script {
      const std::string id = f["data"].value("draft_id", "");
      return {{json{{"type", "config_ack"}, {"id", f.value("id", "")}}.dump(),
               json{{"type", "wa_draft_sent"}, {"data", {{"draft_id", id}}}}.dump()}};
    });
    Gw().Play(
        {{R"({"type":"tool","id":"{id}","data":{"name":"send_whatsapp","status":"executing"}})",
          R"({"type":"wa_draft","data":{"draft_id":"wa-1","contact_name":"Bo","display_identity":"+44 7700 900123","contact_jid":"447700900123@s.whatsapp.net","message":"See you at six","status":"pending_approval"}})"},
         {R"({"type":"complete","id":"{id}","data":{"text":"Drafted."}})"}});
    ASSERT_NO_FATAL_FAILURE(SendTyped("Tell Bo six"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "WhatsApp to Bo"})) << Why(kPanel);
    ASSERT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kHoldToSend, .showing = false}))
        << Why(kPanel);
    auto send = InTray({.window = kPanel, .role = "push button", .name = kHoldToSend});
    ASSERT_TRUE(send) << Why(kPanel);
    EXPECT_GE(Shoot("10-draft", WindowOf(kPanel)), kPaintedInk);
    input_->Hold(send->CentreX(), send->CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return !ConfigsOf("wa_send_draft").empty(); }, 10s)) << Log();
    // Said in the card, which may lie under the tray's fold.
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "Sent", .showing = false})) << Why(kPanel);
    EXPECT_GE(Shoot("11-draft-sent", WindowOf(kPanel)), kPaintedInk);
  }

  // The shared folder raised to "read and change" by a hold in the rooms window's hands room.
  void GrantRaisedByAHold(const fs::path& shared) {
    auto grant_mode = [&]() -> std::string {
      json list = FaceCall("hands.list");
      if (!list.contains("result")) return "";
      for (const auto& g : list["result"]["grants"])
        if (g.value("path", "") == fs::canonical(shared).string()) return g.value("mode", "");
      return "";
    };
    ASSERT_EQ(grant_mode(), "read");
    input_->RaiseWindow(kRooms);
    // The room "Hands" from the rooms window's sidebar, or from the bar's "Shared folders…".
    if (!look_->Find({.window = kRooms, .role = "push button", .name = kAllowChanges})) {
      if (auto room = Wait({.window = kRooms, .name = kHandsRoom}, 5s))
        input_->Click(room->box.CentreX(), room->box.CentreY());
      else
        EXPECT_TRUE(ClickOn({.window = kPanel, .role = "push button", .contains = kHandsChip}, 5s)) << Why();
    }
    auto allow = Wait({.window = kRooms, .role = "push button", .name = kAllowChanges});
    ASSERT_TRUE(allow) << Why(kRooms);
    EXPECT_GE(Shoot("12-hands-room", WindowOf(kRooms)), kPaintedInk);
    input_->Hold(allow->box.CentreX(), allow->box.CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return grant_mode() == "read_write"; }, 10s)) << Why(kRooms);
    EXPECT_TRUE(Wait({.window = kRooms, .contains = kReadAndChange})) << Why(kRooms);
    EXPECT_GE(Shoot("13-grant-raised", WindowOf(kRooms)), kPaintedInk);
  }

  // The panel as a person reads it with a card waiting: the conversation at least half of the
  // panel, a four-line reply whole in it, and the composer whole above the footer.
  void PanelKeepsTheConversation() {
    const Box panel = WindowOf(kPanel);
    EXPECT_EQ(panel.w, 380);
    EXPECT_EQ(panel.h, 560);
    auto list = Wait({.window = kPanel, .role = "list", .name = "Conversation"});
    ASSERT_TRUE(list) << Why(kPanel);
    EXPECT_GE(list->box.h * 2, panel.h) << "the conversation is " << list->box.h << " px of " << panel.h;
    const Box l = list->box;
    for (const char* line : {"Tide line one", "Tide line four"}) {
      auto e = Wait({.window = kPanel, .contains = line});
      ASSERT_TRUE(e) << line << "\n" << Why(kPanel);
      EXPECT_TRUE(e->box.y >= l.y && e->box.y + e->box.h <= l.y + l.h)
          << line << " lies outside the conversation\n"
          << Why(kPanel);
    }
    auto composer = Wait({.window = kPanel, .name = kComposer});
    auto send = Wait({.window = kPanel, .role = "push button", .name = "Send"});
    auto rooms = Wait({.window = kPanel, .role = "push button", .name = kOpenRooms});
    ASSERT_TRUE(composer && send && rooms) << Why(kPanel);
    for (const Box& b : {composer->box, send->box}) {
      EXPECT_GE(b.y, l.y + l.h) << "the composer overlaps the conversation\n" << Why(kPanel);
      EXPECT_LE(b.y + b.h, rooms->box.y) << "the composer is not whole above the footer\n" << Why(kPanel);
    }
  }

  // A write into the shared folder: a short press on "Approve" does nothing, a 1 s hold writes it.
  void WriteCardApprovedByAHold(const fs::path& shared) {
    input_->RaiseWindow(kPanel);
    // A four-line reply first, which the card must leave whole.
    Gw().Play({{json{
        {"type", "complete"},
        {"id", "{id}"},
        {"data", {{"text", "Tide line one.\n\nTide line two.\n\nTide line three.\n\nTide line four."}}}}
                    .dump()}});
    // The rooms window had the keyboard since the hands room: the panel takes it back.
    ASSERT_TRUE(input_->FocusWindow(kPanel));
    ASSERT_NO_FATAL_FAILURE(SendTyped("Tell me the tides"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "Tide line four"})) << Why(kPanel);
    const fs::path file = shared / "tides.txt";
    ASSERT_TRUE(Gw().Send(WriteCall("write-1", file, "High at six.\n")));
    const Query approve_q{.window = kPanel, .role = "push button", .name = kApprove};
    ASSERT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kApprove, .showing = false}))
        << Why(kPanel) << "--- hands.list\n"
        << FaceCall("hands.list").dump();
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "tides.txt", .showing = false})) << Why(kPanel);
    std::this_thread::sleep_for(300ms);  // the list follows its newest turn
    EXPECT_GE(Shoot("14-write-card", WindowOf(kPanel)), kPaintedInk);
    EXPECT_NO_FATAL_FAILURE(PanelKeepsTheConversation());
    auto approve = InTray(approve_q);
    ASSERT_TRUE(approve) << Why(kPanel);
    EXPECT_GE(Shoot("14-write-card-approve", WindowOf(kPanel)), kPaintedInk);
    // A press let go at once: the ring empties, nothing goes.
    input_->Hold(approve->CentreX(), approve->CentreY(), 150ms);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(ToolResult("write-1"));
    ASSERT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kApprove, .showing = false}, 5s))
        << "the card stays after a short press\n"
        << Why(kPanel);
    approve = InTray(approve_q);
    ASSERT_TRUE(approve) << Why(kPanel);
    input_->Hold(approve->CentreX(), approve->CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return ToolResult("write-1").has_value(); }, 10s)) << Log();
    EXPECT_EQ(Slurp(file), "High at six.\n");
    EXPECT_TRUE(look_->WaitGone({.window = kPanel, .role = "push button", .name = kApprove}, 10s))
        << Why(kPanel);
    EXPECT_GE(Shoot("15-write-approved", WindowOf(kPanel)), kPaintedInk);
    // The key's chip opens its sheet over the conversation; the sheet's own "Close" takes it away.
    if (ClickOn({.window = kPanel, .role = "push button", .contains = "Open the account key"}, 2s)) {
      const Query sheet{.window = kPanel, .name = "Account key"};
      auto shown = Wait(sheet);
      EXPECT_TRUE(shown) << Why(kPanel);
      EXPECT_GE(Shoot("15-key-sheet", WindowOf(kPanel)), kPaintedInk);
      EXPECT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = "Close"})) << Why(kPanel);
      EXPECT_TRUE(look_->WaitGone(sheet, 10s)) << Why(kPanel);
    }
  }

  // On the canvas (from the tray's "Enter the canvas") a write card is approved by a hold.
  void CanvasApproval(const fs::path& shared) {
    const fs::path file = shared / "canvas.txt";
    auto canvas_focused = [&] {
      json st = Call("status.get");
      if (!st.contains("result")) return false;
      for (const auto& w : st["result"]["presence"].value("windows", json::array()))
        if (w.value("window_id", "") == "immersive") return w.value("focused", false);
      return false;
    };
    // The canvas steps aside when the app is not the active one half a second after its entry; a
    // bare X server gives no window the focus by itself, so the rig gives it (the topmost window of
    // that title), as a window manager would, the moment the window is mapped: on a loaded machine
    // the page's word that it is shown can come after that half second. The app's own windows may
    // take the focus back while the canvas comes up, so it is given again once the page is shown.
    // Should the focus still come too late, the canvas is entered again.
    bool focused = false;
    for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
      const int shown = Count("face: immersive: canvas: shown");
      const int closed = Count("canvas: closed (");
      host_.Write(R"({"click":"Enter the canvas"})");
      if (!Until([&] { return input_->FocusWindow(kCanvas); }, 10s, 10ms)) continue;
      if (!Logged("face: immersive: canvas: shown", shown + 1, 10s)) continue;
      if (!input_->FocusWindow(kCanvas)) continue;
      focused = Until(canvas_focused, 10s) && Count("canvas: closed (") == closed;
    }
    ASSERT_TRUE(focused) << Log() << Call("status.get").dump();
    ASSERT_TRUE(Gw().Send(WriteCall("write-2", file, "Low at noon.\n")));
    auto approve = Wait({.window = kCanvas, .role = "push button", .name = kApprove});
    ASSERT_TRUE(approve) << Why(kCanvas) << "--- hands.list\n" << FaceCall("hands.list").dump();
    // The canvas is dark and mostly empty: the picture is checked over its approvals.
    const Box approvals =
        look_->Find({.window = kCanvas, .name = "Approvals"}).value_or(Element{.box = kScreen}).box;
    EXPECT_GE(Shoot("16-canvas-card", approvals), kPaintedInk);
    // The canvas's rule: a press counts only when it began 1 s or more after the button came, and
    // the ring shows after 1 s of holding; a longer hold approves.
    std::this_thread::sleep_for(1500ms);
    approve = look_->Find({.window = kCanvas, .role = "push button", .name = kApprove});
    ASSERT_TRUE(approve) << Why(kCanvas);
    EXPECT_TRUE(approve->enabled) << Why(kCanvas);
    input_->Hold(approve->box.CentreX(), approve->box.CentreY(), 2000ms);
    EXPECT_TRUE(Until([&] { return ToolResult("write-2").has_value(); }, 10s)) << Why(kCanvas);
    EXPECT_EQ(Slurp(file), "Low at noon.\n");
    // The card has gone: the canvas left with its "Leave" in the corner.
    EXPECT_TRUE(look_->WaitGone({.window = kCanvas, .role = "push button", .name = kApprove}, 10s))
        << Why(kCanvas);
    auto leave = look_->Find({.window = kCanvas, .role = "push button", .name = kLeave});
    EXPECT_GE(Shoot("17-canvas-approved", leave ? leave->box : kScreen), kPaintedInk);
  }
  // "Leave" in the canvas's corner, when it is open (also after a failed flow, so that the canvas
  // does not hide the windows of the next ones).
  void LeaveCanvas() {
    if (Count("face: immersive: canvas: shown") == 0) return;
    const int closed = Count("canvas: closed");
    const bool found = ClickOn({.window = kCanvas, .role = "push button", .name = kLeave}, 5s);
    EXPECT_TRUE(found) << Why(kCanvas);
    // Not on the bus: "Leave" is where the canvas always has it, 40 x 40 and 16 pixels in from the
    // screen's top-right corner (the canvas covers the whole screen), so that the flows after this
    // one still see their windows.
    if (!found) input_->Click(kScreenW - 16 - 20, 16 + 20);
    EXPECT_TRUE(Logged("canvas: closed", closed + 1, 10s)) << Log();
  }

  // The canvas shows the Companion: a message typed in its composer goes with Return, and its reply
  // is the canvas's reply, large, in a region that takes the screen's height above the composer and
  // Talk; Escape, with the composer focused, leaves. True when the canvas left.
  bool CanvasShowsTheCompanion() {
    // With no turn running, the newest finished reply: the panel's four-line one.
    EXPECT_TRUE(Wait({.window = kCanvas, .contains = "Tide line four"}, 10s))
        << Why(kCanvas) << "--- chat.history\n"
        << FaceCall("chat.history", {{"limit", 5}}).dump();
    Gw().Play({{json{{"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "The harbour opens at nine."}}}}
                    .dump()}});
    auto box = Wait({.window = kCanvas, .name = kComposer});
    EXPECT_TRUE(box) << Why(kCanvas);
    EXPECT_TRUE(Wait({.window = kCanvas, .role = "push button", .name = kTalk})) << Why(kCanvas);
    if (!box) return false;
    input_->Click(box->box.CentreX(), box->box.CentreY());
    EXPECT_TRUE(Focused({.window = kCanvas, .name = kComposer})) << Why(kCanvas);
    EXPECT_TRUE(input_->Type("When does the harbour open"));
    EXPECT_TRUE(input_->Key("Return"));
    auto said = Wait({.window = kCanvas, .contains = "The harbour opens at nine."});
    auto reply = look_->Find({.window = kCanvas, .name = kCanvasReply});
    box = look_->Find({.window = kCanvas, .name = kComposer});
    EXPECT_TRUE(said && reply && box) << Why(kCanvas);
    if (said && reply && box) {
      const Box r = reply->box, s = said->box, c = box->box;
      EXPECT_GE(r.h * 3, kScreen.h) << "the reply's region is " << r.h << " px of " << kScreen.h;
      EXPECT_TRUE(s.y >= r.y && s.y + s.h <= r.y + r.h && s.x >= r.x && s.x + s.w <= r.x + r.w)
          << "the reply lies outside its region\n"
          << Why(kCanvas);
      EXPECT_GE(c.y, r.y + r.h) << "the composer overlaps the reply\n" << Why(kCanvas);
      EXPECT_LE(c.y + c.h, kScreen.h) << "the composer is under the screen's edge\n" << Why(kCanvas);
    }
    EXPECT_GE(Shoot("19-canvas", kScreen), kPaintedInk);
    // Escape from the focused composer: the page's own handlers do not keep it.
    const int closed = Count("canvas: closed");
    if (box) input_->Click(box->box.CentreX(), box->box.CentreY());
    EXPECT_TRUE(input_->Key("Escape"));
    const bool left = Logged("canvas: closed", closed + 1, 10s);
    EXPECT_TRUE(left) << Log();
    EXPECT_TRUE(look_->WaitGone({.window = kCanvas, .name = kCanvasReply}, 10s)) << Why(kCanvas);
    return left;
  }

  // The daemon stopped: in the panel the banner is the one sentence about it, the status row says
  // the link's word, and each control that needs the service is off.
  void LinkDownSaysItOnce() {
    input_->RaiseWindow(kPanel);
    ASSERT_TRUE(Wait({.window = kPanel, .contains = kDown}, 20s)) << Why(kPanel);
    EXPECT_TRUE(Wait({.window = kPanel, .contains = kOffline}, 10s)) << Why(kPanel);
    for (const char* gone :
         {"not answering right now", "Companion connected", "Your Companion is away", "waiting to send"})
      EXPECT_FALSE(look_->Find({.window = kPanel, .contains = gone})) << gone << "\n" << Why(kPanel);
    int seen = 0;
    for (const auto& b : look_->FindAll({.window = kPanel, .role = "push button"})) {
      for (const char* name : {kStopEverything, "New chat", "Send", kTalk, kResume}) {
        if (b.name != name) continue;
        ++seen;
        EXPECT_FALSE(b.enabled) << name << " is pressable with the link down\n" << Why(kPanel);
      }
    }
    // At least the composer's row and the hands' hold ("Resume hands": Stop everything paused them).
    EXPECT_GE(seen, 3) << Why(kPanel);
    EXPECT_GE(Shoot("20-link-down", WindowOf(kPanel)), kPaintedInk);
  }

  // The daemon back: the panel's controls take presses again.
  void LinkBack() {
    EXPECT_TRUE(look_->WaitGone({.window = kPanel, .contains = kDown}, 30s)) << Why(kPanel);
    EXPECT_TRUE(Until(
        [&] {
          auto b = look_->Find({.window = kPanel, .role = "push button", .name = "New chat"});
          return b && b->enabled;
        },
        20s))
        << Why(kPanel);
    EXPECT_FALSE(look_->Find({.window = kPanel, .contains = kOffline})) << Why(kPanel);
  }

  // "Stop everything" in the hands bar pauses all the hands at once.
  void StopEverything() {
    ASSERT_EQ(Paused(), false);
    input_->RaiseWindow(kPanel);
    ASSERT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = kStopEverything})) << Why(kPanel);
    EXPECT_TRUE(Until([&] { return Paused() == true; }, 10s)) << Why(kPanel);
    EXPECT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kResume})) << Why(kPanel);
    EXPECT_GE(Shoot("18-stopped-everything", WindowOf(kPanel)), kPaintedInk);
  }

  // ---- Signed out: Settings still opens, and "Open at login" switches the service off.

  // The systemctl stand-in the app's login switch runs (the machine has no user manager), with the
  // test build's unit enabled and running as an installed copy has it. Its folder is made before
  // the app's start names it, and goes with the test.
  struct Systemctl {
    fs::path dir = fs::temp_directory_path() / ("quiv-face-systemctl-" + std::to_string(::getpid()));
    Systemctl() {
      fs::create_directories(dir);
      std::ofstream(dir / "state.json")
          << R"({"units":{"com.quivlets.node.test.service":{"enabled":true,"active":true}}})";
    }
    ~Systemctl() { fs::remove_all(dir); }
    std::vector<std::string> Env() const {
      return {
          "QUIVLETS_RIG_SYSTEMCTL=" + std::string(QUIV_SOURCE_DIR) + "/testing/systemctl/fake_systemctl.py",
          "QUIVLETS_FAKE_SYSTEMCTL_STATE=" + (dir / "state.json").string(),
          "QUIVLETS_FAKE_SYSTEMCTL_LOG=" + (dir / "argv.jsonl").string()};
    }
    bool Ran(const json& argv) const {
      std::ifstream in(dir / "argv.jsonl");
      for (std::string l; std::getline(in, l);)
        if (json::parse(l, nullptr, false) == argv) return true;
      return false;
    }
  } systemctl_;

  void SignedOutSettings() {
    ASSERT_TRUE(FaceCall("auth.sign_out").contains("result"));
    ASSERT_TRUE(Wait({.window = kPanel, .role = "heading", .name = "Sign in to Quivlets"})) << Why(kPanel);
    // The hands act for nobody: no line about them in either window.
    for (const char* window : {kPanel, kRooms})
      for (const char* line :
           {kResume, "Hands paused", "Your Companion doesn't offer hands to this computer"})
        EXPECT_TRUE(look_->WaitGone({.window = window, .contains = line}, 10s)) << line << "\n"
                                                                                << Why(window);
    // The sidebar offers what opens without an account.
    input_->RaiseWindow(kRooms);
    ASSERT_TRUE(Wait({.window = kRooms, .role = "push button", .name = "Settings"})) << Why(kRooms);
    EXPECT_TRUE(look_->WaitGone({.window = kRooms, .role = "push button", .name = kHandsRoom}, 10s))
        << Why(kRooms);
    const auto nav = look_->Find({.window = kRooms, .role = "landmark", .name = "Rooms"});
    ASSERT_TRUE(nav) << Why(kRooms);
    std::vector<std::string> rows;
    for (const auto& e : look_->FindAll({.window = kRooms, .role = "push button"}))
      if (e.box.x >= nav->box.x && e.box.x + e.box.w <= nav->box.x + nav->box.w && e.box.y >= nav->box.y &&
          e.box.y + e.box.h <= nav->box.y + nav->box.h)
        rows.push_back(e.name);
    EXPECT_EQ(rows, (std::vector<std::string>{kHome, "Settings"})) << Why(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Settings"})) << Why(kRooms);
    ASSERT_TRUE(Wait({.window = kRooms, .role = "heading", .name = "Settings"})) << Why(kRooms);
    // The account's place holds the sign-in; the login row opens its pane beside the list.
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Account"})) << Why(kRooms);
    EXPECT_TRUE(Wait({.window = kRooms, .role = "heading", .name = "Sign in to Quivlets"})) << Why(kRooms);
    EXPECT_GE(Shoot("19-settings-signed-out-account", WindowOf(kRooms)), kPaintedInk);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Open at login"})) << Why(kRooms);
    EXPECT_TRUE(Wait({.window = kRooms, .contains = "Your Companion is there when you sit down"}))
        << Why(kRooms);
    std::optional<Element> sw;
    ASSERT_TRUE(Until(
        [&] {
          for (const auto& e : look_->FindAll({.window = kRooms, .name = "Open at login"}))
            if (e.role != "push button" && e.role != "heading") sw = e;
          return sw.has_value();
        },
        20s))
        << Why(kRooms);
    EXPECT_GE(Shoot("19-settings-signed-out", WindowOf(kRooms)), kPaintedInk);
    const Box track = sw->box;
    input_->Click(track.CentreX(), track.CentreY());
    const json off = {"--user", "disable", "--now", "com.quivlets.node.test.service"};
    EXPECT_TRUE(Until([&] { return systemctl_.Ran(off); }, 20s))
        << Slurp(systemctl_.dir / "argv.jsonl") << Log();
    EXPECT_TRUE(Wait({.window = kRooms, .contains = "Quivlets doesn't start when you log in"}))
        << Why(kRooms);
    EXPECT_GE(Shoot("20-login-off-signed-out", WindowOf(kRooms)), kPaintedInk);
    // The panel's Settings, from the tray, opens signed out too.
    ClickTrayItem("Settings…");
    EXPECT_TRUE(Wait({.window = kPanel, .role = "push button", .name = "Open at login"})) << Why(kPanel);
    EXPECT_GE(Shoot("21-panel-settings-signed-out", WindowOf(kPanel)), kPaintedInk);
  }
};

TEST_F(FaceEndToEnd, APersonResumesHandsOpensRoomsSharesAFolderAndSeesTheDaemonGoAndReturn) {
  ASSERT_NO_FATAL_FAILURE(Launch({.app_env = systemctl_.Env()}));
  ASSERT_TRUE(Logged("face: panel: ready", 1, 60s)) << Slurp(root_ / "shell.err") << Log();
  ASSERT_TRUE(Call("hands.pause", {{"scope", "hands"}}).contains("result"));
  ASSERT_EQ(Paused(), true);

  const Query resume{.window = kPanel, .role = "push button", .name = kResume};
  {
    SCOPED_TRACE("Tab and Space on the hold button send nothing");
    auto button = Wait(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    ASSERT_TRUE(input_->FocusWindow(kPanel));
    if (!button->focused) ASSERT_TRUE(input_->Key("Tab"));
    ASSERT_TRUE(Focused(resume)) << "the first Tab in the panel reaches \"Resume hands\"\n" << Why(kPanel);
    ASSERT_TRUE(input_->Key("space"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "Hold to confirm, or press Ctrl+Enter"}, 10s))
        << Why(kPanel);
    EXPECT_EQ(Paused(), true);
    EXPECT_GE(Shoot("01-panel-paused", WindowOf(kPanel)), kPaintedInk);
    EXPECT_GE(Shoot("01-resume-button", button->box), kPaintedInk);
  }
  {
    SCOPED_TRACE("a real 900 ms hold resumes and the button goes");
    auto button = look_->Find(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    input_->Hold(button->box.CentreX(), button->box.CentreY(), 900ms);
    EXPECT_TRUE(Until([&] { return Paused() == false; })) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone(resume, 10s)) << Why(kPanel);
    // One resume went, the hold's: the Space before it sent none (a line without a witness would
    // have come back refused, and the face logs that).
    EXPECT_TRUE(Logged("face: panel: hands.resume: done", 1)) << Log();
    EXPECT_EQ(Count("face: panel: hands.resume: done"), 1) << Log();
    EXPECT_EQ(Count("hands.resume refused"), 0) << Log();
    EXPECT_GE(Shoot("02-panel-resumed", WindowOf(kPanel)), kPaintedInk);
  }
  {
    SCOPED_TRACE("paused again, Tab and Ctrl+Return resume");
    ASSERT_TRUE(Call("hands.pause", {{"scope", "hands"}}).contains("result"));
    auto button = Wait(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    ASSERT_TRUE(input_->FocusWindow(kPanel));
    for (int i = 0; i < 12 && !look_->Find(resume).value_or(Element{}).focused; ++i)
      ASSERT_TRUE(input_->Key("Tab"));
    ASSERT_TRUE(Focused(resume)) << Why(kPanel);
    ASSERT_TRUE(input_->Key("ctrl+Return"));
    EXPECT_TRUE(Until([&] { return Paused() == false; })) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone(resume, 10s)) << Why(kPanel);
    EXPECT_TRUE(Logged("face: panel: hands.resume: done", 2)) << Log();
    EXPECT_EQ(Count("hands.resume refused"), 0) << Log();
  }
  {
    SCOPED_TRACE("\"Open your rooms\" opens the rooms window on \"This computer\"");
    auto open = Wait({.window = kPanel, .role = "push button", .name = kOpenRooms});
    ASSERT_TRUE(open) << Why(kPanel);
    input_->Click(open->box.CentreX(), open->box.CentreY());
    std::optional<Box> rooms;
    EXPECT_TRUE(Until([&] {
      rooms = input_->WindowBox(kRooms);
      return rooms && rooms->w == 1040 && rooms->h == 700;
    })) << (rooms ? std::to_string(rooms->w) + "x" + std::to_string(rooms->h) : "no rooms window")
        << Why();
    ASSERT_TRUE(rooms);
    auto nav = Wait({.window = kRooms, .role = "landmark", .name = "Rooms"});
    ASSERT_TRUE(nav) << Why(kRooms);
    auto home = Wait({.window = kRooms, .role = "heading", .name = kHome});
    EXPECT_TRUE(home) << Why(kRooms);
    EXPECT_GE(Shoot("03-rooms-home", *rooms), kPaintedInk);
    EXPECT_GE(Shoot("03-rooms-sidebar", nav->box), kPaintedInk);
  }
  {
    SCOPED_TRACE("\"Share a folder with your Companion…\" through the real chooser");
    const fs::path shared = root_ / "Shared Plans";
    fs::create_directories(shared);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = kShare})) << Why(kRooms);
    std::optional<Box> chooser;
    Until([&] { return (chooser = input_->WindowBox(kChooser)).has_value(); }, 10s);
    ASSERT_TRUE(chooser) << Why();
    EXPECT_TRUE(Wait({.window = kChooser, .role = "push button", .name = "Cancel"}, 10s)) << Why(kChooser);
    EXPECT_GE(Shoot("04-chooser", *chooser), kPaintedInk);
    // The location field takes a typed path; a folder's path ending in "/" and Return choose it.
    ASSERT_NO_FATAL_FAILURE(ChooseIn(kChooser, FromHome(shared)));
    EXPECT_TRUE(Logged("grant: granted", 1)) << Log();
    EXPECT_TRUE(Until([&] { return !input_->WindowBox(kChooser); }, 10s));
    json list = FaceCall("hands.list");
    ASSERT_TRUE(list.contains("result")) << list.dump();
    bool granted = false;
    for (const auto& g : list["result"]["grants"])
      granted |= g.value("path", "") == fs::canonical(shared).string();
    EXPECT_TRUE(granted) << list.dump();
    // And the daemon keeps it.
    const std::string kept = Slurp(root_ / "config" / "quivlets-node" / "hands-grants.json");
    EXPECT_NE(kept.find(json(shared.string()).dump()), std::string::npos) << kept;
    EXPECT_TRUE(Wait({.window = kRooms, .contains = "1 folders shared"}, 10s) ||
                Wait({.window = kRooms, .contains = "1 folder shared"}, 1s))
        << Why(kRooms);
  }
  // The panel's flows, one after another on the same app.
  const fs::path shared = root_ / "Shared Plans";
  {
    SCOPED_TRACE("a reply streams with the tray mark turning; Stop ends it");
    EXPECT_NO_FATAL_FAILURE(StreamTurnsTheMarkAndStopEndsIt());
  }
  {
    SCOPED_TRACE("an answer card's news row opens in the browser");
    EXPECT_NO_FATAL_FAILURE(NewsRowOpens());
  }
  {
    SCOPED_TRACE("a draft released by a hold");
    EXPECT_NO_FATAL_FAILURE(DraftReleasedByAHold());
  }
  {
    SCOPED_TRACE("the shared folder raised to read and change by a hold");
    EXPECT_NO_FATAL_FAILURE(GrantRaisedByAHold(shared));
  }
  {
    SCOPED_TRACE("a file-write card: a short press does nothing, a hold approves");
    EXPECT_NO_FATAL_FAILURE(WriteCardApprovedByAHold(shared));
  }
  {
    SCOPED_TRACE("a canvas approval by a hold");
    EXPECT_NO_FATAL_FAILURE(CanvasApproval(shared));
    bool left = false;
    {
      SCOPED_TRACE("canvas: the reply, the composer and Talk; Escape leaves");
      left = CanvasShowsTheCompanion();
    }
    if (!left) LeaveCanvas();
  }
  {
    SCOPED_TRACE("Stop everything pauses the hands");
    EXPECT_NO_FATAL_FAILURE(StopEverything());
  }
  {
    SCOPED_TRACE("the daemon stopped: the banner in both windows");
    cli_.reset();
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << Slurp(root_ / "daemon.err");
    for (const char* window : {kPanel, kRooms}) {
      auto banner = Wait({.window = window, .contains = kDown}, 20s);
      EXPECT_TRUE(banner) << window << "\n" << Why(window);
    }
    auto rooms = input_->WindowBox(kRooms);
    ASSERT_TRUE(rooms);
    auto banner = look_->Find({.window = kRooms, .contains = kDown});
    EXPECT_GE(Shoot("05-daemon-down", banner ? banner->box : *rooms), kPaintedInk);
  }
  {
    SCOPED_TRACE("link: one sentence, nothing pressable");
    EXPECT_NO_FATAL_FAILURE(LinkDownSaysItOnce());
  }
  {
    SCOPED_TRACE("the daemon back: the banners go and the status returns");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (const char* window : {kPanel, kRooms})
      EXPECT_TRUE(look_->WaitGone({.window = window, .contains = kDown}, 30s)) << window << "\n"
                                                                               << Why(window);
    // The hands start paused after any daemon restart: the panel says so again.
    EXPECT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kResume}, 20s)) << Why(kPanel);
    // The status line again in both windows, and the Companion's state read anew.
    for (const char* window : {kPanel, kRooms}) {
      EXPECT_TRUE(Wait({.window = window, .role = "status bar", .name = "Status"}, 20s)) << window << "\n"
                                                                                         << Why(window);
      // The status line's words, in whichever element of it the toolkit exposes them.
      EXPECT_TRUE(Wait({.window = window, .contains = "Companion connected"}, 20s)) << window << "\n"
                                                                                    << Why(window);
    }
    EXPECT_TRUE(FaceCall("hands.list").contains("result"));
    // The rooms window lies over the panel here: its picture is the one a person sees.
    EXPECT_GE(Shoot("06-daemon-back", WindowOf(kRooms)), kPaintedInk);
  }
  {
    SCOPED_TRACE("link: back, the panel's controls work again");
    EXPECT_NO_FATAL_FAILURE(LinkBack());
  }
  {
    SCOPED_TRACE("signed out, Settings opens and Open at login switches the service off");
    EXPECT_NO_FATAL_FAILURE(SignedOutSettings());
  }
}

}  // namespace
