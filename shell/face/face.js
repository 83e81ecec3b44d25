// The app's built-in face: one small page set for the four windows, no outside code. It reaches the
// daemon only through main.Bridge.Send and hears it only as "node:rx"; every other native action is
// one bound method of main.Bridge. The window's name is the shell's to know, never the page's.
"use strict";

const kit = window.winkit;
const B = (method, ...args) => kit.call("main.Bridge." + method, ...args);

// The app's events, every one shown as it comes.
const EVENTS = [
  "node:rx", "node:link", "node:panel", "node:panel-frame", "node:panel-open", "node:material", "node:rooms",
  "node:rooms-go", "node:call", "node:keys", "node:menu", "node:mic", "node:mic-level", "node:talk",
  "node:notify-permission", "node:notify-open", "node:notify-mode", "node:immersive", "node:update", "node:updated",
];

const app = document.getElementById("app");
const heard = {};
let out = null;

function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const k of kids) e.append(k);
  return e;
}

function say(text) {
  if (!out) return;
  out.textContent = (text + "\n" + out.textContent).slice(0, 8000);
}

// An outcome the user acted for also goes to the app's log, so a support look (and the outside
// checks) can tell what happened.
function tell(text) {
  say(text);
  kit.send("face:log", String(text).slice(0, 300));
}

function show(name, data) {
  heard[name] = data;
  say(name + " " + (typeof data === "string" ? data : JSON.stringify(data)));
}

// --- the daemon, through the bridge ---

let nextID = 1;
const waiting = new Map();

// One JSON-RPC call: the answer comes back as "node:rx".
function rpc(method, params) {
  const id = "f-" + nextID++;
  const line = JSON.stringify(params === undefined ? { jsonrpc: "2.0", id, method } : { jsonrpc: "2.0", id, method, params });
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    B("Send", line).catch((e) => {
      waiting.delete(id);
      reject(e);
    });
  });
}

// A daemon line arrives parsed (the shell hands JSON over as a value), else as its text.
function onRx(line) {
  let msg = line;
  if (typeof line === "string") {
    try {
      msg = JSON.parse(line);
    } catch (e) {
      return;
    }
  }
  const w = msg && msg.id !== undefined ? waiting.get(msg.id) : undefined;
  if (!w) return;
  waiting.delete(msg.id);
  if (msg.error) {
    w.reject(msg.error);
  } else {
    w.resolve(msg.result);
  }
}

// --- Bless targets ---

const armed = new Map();  // key -> {target, element}

function rectOf(elm) {
  const r = elm.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
}

function arm(windowName, method, subject, elm, shortcut) {
  const target = Object.assign({ window: windowName, method, subject, shortcut: !!shortcut }, rectOf(elm));
  armed.set(windowName + " " + method + " " + subject, { target, elm });
  return B("ArmBless", JSON.stringify(target)).catch((e) => say("bless: " + e.message));
}

function disarmAll() {
  for (const { target } of armed.values()) B("DisarmBless", target.window, target.method, target.subject);
  armed.clear();
}

function rearm() {
  for (const { target, elm } of armed.values()) {
    Object.assign(target, rectOf(elm));
    B("ArmBless", JSON.stringify(target)).catch(() => {});
  }
}

// Ctrl+Return (or Super+Return) sends the call of the armed target that has the focus.
function shortcutKeys(windowName) {
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey) || e.repeat) return;
    for (const { target, elm } of armed.values()) {
      if (target.window === windowName && target.shortcut && elm === document.activeElement) {
        e.preventDefault();
        elm.dispatchEvent(new CustomEvent("bless"));
      }
    }
  });
}

// --- views ---

function common(panel) {
  const box = el("div", { className: panel ? "more" : "pane-more" });
  const btn = (label, fn) => {
    const b = el("button", { textContent: label });
    b.addEventListener("click", () => Promise.resolve().then(fn).then((r) => say(label + ": " + JSON.stringify(r)), (e) => say(label + ": " + (e.message || JSON.stringify(e)))));
    box.append(b);
  };
  btn("Status", () => rpc("status.get"));
  btn("Voice note", () => B("VoiceNoteStart"));
  btn("Stop note", () => B("VoiceNoteStop").then((t) => JSON.parse(t)));
  btn("Cancel note", () => B("VoiceNoteCancel"));
  btn("Microphone", () => B("MicInfo").then((t) => JSON.parse(t)));
  btn("Clear notices", () => B("ClearNotices", "hands"));
  btn("Call window", () => B("OpenCallWindow"));
  btn("Hide call", () => B("HideCallWindow"));
  btn("Hide rooms", () => B("HideRooms"));
  btn("Hide panel", () => B("HidePanel"));
  btn("Notifications", () => B("RequestNotifyPermission"));
  btn("Notification settings", () => B("OpenNotifySettings"));
  btn("Microphone settings", () => B("OpenMicSettings"));
  btn("Login state", () => B("LoginState"));
  btn("Start at login", () => B("SetLoginItem", true));
  btn("Media asked", () => B("CallMediaAsked"));
  btn("Bless mode", () => B("BlessMode"));
  btn("Material", () => B("Material").then((t) => JSON.parse(t)));
  return box;
}

function panelView() {
  const status = el("div", { className: "status" }, el("b", { textContent: "Companion" }), el("span", { id: "link", textContent: "…" }));
  const resume = el("button", { className: "row r1", textContent: "Resume hands" });
  const share = el("button", { className: "row r2", textContent: "Share a folder…" });
  const rooms = el("button", { className: "row r3", textContent: "Open your rooms…" });
  const more = common(true);
  out = el("div", { className: "out" });
  const panelOnly = (label, fn) => {
    const b = el("button", { textContent: label });
    b.addEventListener("click", () => Promise.resolve().then(fn).then((r) => say(label + ": " + JSON.stringify(r)), (e) => say(label + ": " + (e.message || JSON.stringify(e)))));
    more.append(b);
  };
  panelOnly("Pin", () => B("PanelPin", !(heard["node:panel-frame"] || "").includes('"pinned":true')));
  panelOnly("Snap", () => B("PanelSnap"));
  panelOnly("Frame", () => B("PanelFrame").then((t) => JSON.parse(t)));
  panelOnly("Wiki", () => B("PanelPlace", "wiki"));
  panelOnly("Companion", () => B("PanelPlace", "companion"));
  panelOnly("Unread", () => B("SetUnread", true));
  panelOnly("Read", () => B("SetUnread", false));
  panelOnly("Working", () => B("SetWorking", true));
  panelOnly("Idle", () => B("SetWorking", false));
  panelOnly("Mic test", () => B("MicTestStart"));
  panelOnly("Stop test", () => B("MicTestStop"));
  panelOnly("Check for updates", () => B("UpdateCheck"));
  panelOnly("Install update", () => B("UpdateInstall"));
  panelOnly("Auto updates", () => B("UpdateAuto", true));
  more.append(out);
  app.append(status, resume, share, rooms, more);

  const sendResume = () => rpc("hands.resume", {}).then((r) => tell("hands.resume: " + JSON.stringify(r)), (e) => tell("hands.resume refused: " + JSON.stringify(e.data || e)));
  resume.addEventListener("click", sendResume);
  resume.addEventListener("bless", sendResume);
  share.addEventListener("click", () => B("GrantFolder", "read", false, false).then((w) => tell("grant: " + w), (e) => tell("grant: " + e.message)));
  rooms.addEventListener("click", () => B("OpenRooms", "").catch((e) => tell("rooms: " + e.message)));
  shortcutKeys("panel");

  const armRow = () => {
    disarmAll();
    arm("panel", "hands.resume", "resume", resume, true);
  };
  armRow();
  resume.focus();
  tell("ready");
  // A target is forgotten after a while and when the page hides; it is armed again when it shows.
  setInterval(() => { if (!document.hidden) rearm(); }, 30000);
  document.addEventListener("visibilitychange", () => (document.hidden ? disarmAll() : armRow()));
  kit.on("node:panel", (s) => (s === "hidden" ? disarmAll() : armRow()));
  kit.on("node:link", (s) => { document.getElementById("link").textContent = "link " + s; });
}

function roomsView(room) {
  const pane = el("div", { className: "pane" }, el("h1", { id: "room", textContent: room ? "Room " + room : "Your rooms" }));
  const more = common(false);
  const b = el("button", { textContent: "Settings" });
  b.addEventListener("click", () => B("OpenSettings").catch((e) => say("settings: " + e.message)));
  const g = el("button", { textContent: "Share a folder…" });
  g.addEventListener("click", () => B("GrantFolder", "read_write", true, true).then((w) => say("grant: " + w)));
  const c = el("button", { textContent: "Companion" });
  c.addEventListener("click", () => B("OpenRooms", "companion").catch((e) => say("rooms: " + e.message)));
  out = el("div", { className: "out" });
  pane.append(b, g, c, more, out);
  app.append(pane);
  kit.on("node:rooms-go", (r) => { document.getElementById("room").textContent = r ? "Room " + r : "Your rooms"; });
}

function callView() {
  const q = new URLSearchParams(location.search);
  const pane = el("div", { className: "pane" }, el("h1", { textContent: q.get("ended") ? "Call ended: " + q.get("ended") : "Call" }));
  const id = el("input", { placeholder: "call id", size: 38 });
  const act = (label, fn) => {
    const b = el("button", { textContent: label });
    b.addEventListener("click", () => Promise.resolve().then(fn).then((r) => say(label + ": " + JSON.stringify(r)), (e) => say(label + ": " + (e.message || JSON.stringify(e)))));
    pane.append(b);
  };
  pane.append(id);
  act("Ready", () => B("GroupCallsReady"));
  act("Keys", () => B("GroupCallKeys", id.value, true).then(() => "received"));
  act("Microphone", () => B("ArmCallMedia", "placed", id.value, "audio"));
  act("Camera on", () => B("SetCallCamera", id.value, true));
  act("Camera off", () => B("SetCallCamera", id.value, false));
  act("Give media up", () => B("DisarmCallMedia", "paused"));
  act("Mini", () => B("SetCallWindowMini", true));
  act("Full", () => B("SetCallWindowMini", false));
  act("Hide", () => B("HideCallWindow"));
  act("Front", () => B("OpenCallWindow"));
  act("Asked", () => B("CallMediaAsked"));
  act("Accept", () => rpc("call.accept", { call_id: id.value }));
  act("End", () => rpc("call.end", { call_id: id.value }));
  act("Use microphone", () => navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { s.getTracks().forEach((t) => t.stop()); return "allowed"; }));
  out = el("div", { className: "out" });
  pane.append(out);
  app.append(pane);
}

// The canvas: what the app says of it, a "Leave" button in the top-right corner, and the two
// approving targets, armed only while the canvas holds a press open ("hold").
function immersiveView() {
  const pane = el("div", { className: "pane" }, el("h1", { textContent: "Canvas" }));
  const state = el("div", { className: "canvas-state", textContent: "waiting" });
  const leave = el("button", { className: "leave", textContent: "\u00d7", title: "Leave" });
  leave.setAttribute("aria-label", "Leave");
  leave.addEventListener("click", () => B("CloseImmersive").then(() => tell("canvas: leave"), (e) => tell("canvas: leave: " + e.message)));
  const hands = el("button", { textContent: "Approve" });
  const wb = el("button", { textContent: "Approve session" });
  const act = (label, fn) => {
    const b = el("button", { textContent: label });
    b.addEventListener("click", () => Promise.resolve().then(fn).then((r) => say(label + ": " + JSON.stringify(r)), (e) => say(label + ": " + (e.message || JSON.stringify(e)))));
    pane.append(b);
  };
  pane.append(state, hands, wb);
  act("Unguard", () => B("UnguardWithTouchID"));
  out = el("div", { className: "out" });
  pane.append(out);
  app.append(pane, leave);
  // Every state the app sends is shown as it is and re-checks whether the targets may be armed.
  let asked = 0;
  const follow = (data) => {
    const s = typeof data === "string" ? data : JSON.stringify(data);
    state.textContent = s;
    document.body.dataset.canvas = (data && data.state) || "";
    const n = ++asked;
    B("BlessMode").then((mode) => {
      if (n !== asked) return;
      if (mode === "hold") {
        arm("immersive", "hands.approve", "pending", hands, false);
        arm("immersive", "wb.approve", "pending", wb, false);
      } else {
        disarmAll();
      }
    }, () => disarmAll());
    if (data && data.state === "shown") tell("canvas: shown " + s);
  };
  kit.on("node:immersive", follow);
}

// --- start ---

for (const name of EVENTS) kit.on(name, (data) => { if (name === "node:rx") onRx(data); show(name, data); });

const route = location.hash || "#/";
if (route.startsWith("#/rooms")) {
  roomsView(decodeURIComponent(route.slice("#/rooms/".length)));
} else if (route.startsWith("#/call")) {
  callView();
} else if (route.startsWith("#/immersive")) {
  immersiveView();
} else {
  panelView();
}
window.face = { heard, armed, rpc };
B("Attach");
