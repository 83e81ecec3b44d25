// The texts of the Companion's hands: the bar, the approval cards (their sentences and item lines
// under the daemon's own "node.hands.card." keys), held prompts, the hands room and the canvas.
//
// A card's arguments come already rendered ("3 files", "12 bytes", a shortened path): they are
// placed unchanged, as text, into the sentence of the key the daemon chose.
import { fillText } from "./errors";

export const HANDS_TEXTS = {
  // The sentence of a card, by the daemon's copy key.
  "node.hands.card.open_path": "Open {path}.",
  "node.hands.card.open_text": "Open:",
  "node.hands.card.index": "Read and index {path}.",
  "node.hands.card.paste": "Paste {count} into {app}.",
  "node.hands.card.paste_here": "Paste {count} where your cursor is.",
  "node.hands.card.paste_text": "Paste {count} into {app}:",
  "node.hands.card.paste_here_text": "Paste {count} where your cursor is:",
  "node.hands.card.script_path": "Run {path}.",
  "node.hands.card.script_text": "Run:",
  "node.hands.card.command": "Run in {path}:",
  "node.hands.card.shortcut": "Run the Shortcut:",
  "node.hands.card.shortcut_list": "See the names of the Shortcuts you have. None of them is run.",
  "node.hands.card.file_edit": "Change {path} ({size} of new text).",
  "node.hands.card.file_write_new": "Write {size} to {path} (new file).",
  "node.hands.card.file_write_replace": "Write {size} to {path} (replaces what is there; the old file is kept).",
  "node.hands.card.file_save_new": "Save {size} to {path} (new file).",
  "node.hands.card.file_save_replace": "Save {size} to {path} (replaces what is there; the old file is kept).",
  "node.hands.card.file_append": "Add {size} to the end of {path}.",
  "node.hands.card.file_read": "Read {path}.",
  "node.hands.card.file_tidy": "Move {count} inside your folder:",
  "node.hands.card.file_tidy_trash": "Move {moves}, and move {trashes} to the Trash. You empty the Trash yourself:",
  "node.hands.card.file_trash": "Move {count} to the Trash. You empty the Trash yourself.",
  "node.hands.card.screen_look": "Look at the window you pick in the system picker.",
  "node.hands.card.clipboard_read": "Read what you last copied. The first 40 characters show after you approve.",
  "node.hands.card.other": "{what}",
  "node.hands.card.browser_task": "Browse for you on these sites:",
  "node.hands.card.step_pay": "Pay on {host}.",
  "node.hands.card.step_send": "Send on {host}.",
  "node.hands.card.step_order": "Place an order on {host}.",
  "node.hands.card.step_submit": "Submit a form on {host}.",
  "node.hands.card.step_download": "Download a file on {host}.",
  "node.hands.card.step_delete": "Delete on {host}.",

  // A card's item lines.
  "node.hands.card.lines_count": "{count} lines, one after the other:",
  "node.hands.card.line": "{text}",
  "node.hands.card.line_n": "{n}: {text}",
  "node.hands.card.line_more": "↳ {text}",
  "node.hands.card.empty_line": "{n}: (empty line)",
  "node.hands.card.diff_add": "+ {text}",
  "node.hands.card.diff_del": "- {text}",
  "node.hands.card.diff_ctx": "\u00a0\u00a0{text}",
  "node.hands.card.diff_more": "… {count} more lines",
  "node.hands.card.tidy_move": "{from} → {to}",
  "node.hands.card.tidy_move_replace": "{from} → {to} (replaces what is there; the old file is kept)",
  "node.hands.card.tidy_trash": "{path} (to the Trash)",
  "node.hands.card.item_path": "{path}",

  // A card's notes.
  "node.hands.card.note_text": "{text}",
  "node.hands.card.note_site_exact": "The site is exactly: {host}",
  "node.hands.card.note_site_ascii":
    "Written for the web that name is: {ascii}. It has non-English letters: check it is the site you mean.",
  "node.hands.card.note_http": "This link is not encrypted (http).",
  "node.hands.card.note_local": "This address is on your own machine or network.",
  "node.hands.card.note_browser": "It opens in your default browser.",
  "node.hands.card.note_mail_empty":
    "Starts a new email in your mail app with no one in it yet. Nothing is sent until you press send.",
  "node.hands.card.note_mail_new": "Starts a new email in your mail app. Nothing is sent until you press send.",
  "node.hands.card.note_mail_to": "To: {addr}",
  "node.hands.card.note_mail_cc": "Copy to: {addr}",
  "node.hands.card.note_mail_bcc": "Hidden copy to: {addr}",
  "node.hands.card.note_mail_site":
    "The mail site {domain} is written for the web as {ascii}. It has non-English letters: check it is the one you mean.",
  "node.hands.card.note_paste_lines": "It has {n} lines. In a terminal or a chat box, a new line sends what came before it.",
  "node.hands.card.note_no_front":
    "This desktop does not say which app is in front. Quivlets only checks that its own window has let go of the keyboard, then pastes where the keyboard is.",
  "node.hands.card.note_no_front_clip":
    "This desktop does not say which app is in front, so Quivlets will not press paste. The words go to your clipboard and you paste them yourself.",
  "node.hands.card.note_paste_clip":
    "Your clipboard comes back after a moment. If a password box has the keyboard, or this desktop will not press paste, the words wait on your clipboard instead and you paste them yourself.",
  "node.hands.card.note_paste_clip_l":
    "On this desktop the words stay on your clipboard only while Quivlets is running. If they are gone, ask for them again.",
  "node.hands.card.note_shortcut_list":
    "Only the names come back. Names are text from outside your Companion, so what it does next asks again.",
  "node.hands.card.note_shortcut_blind": "It does whatever that Shortcut does when you press it. Quivlets can not see inside it.",
  "node.hands.card.note_limits": "Stops after {s} seconds. At most 64 KB of what it prints comes back.",
  "node.hands.card.note_shortcut_byname": "This computer did not give the Shortcut's identifier, so it is found by its name.",
  "node.hands.card.note_script_from": "From your Quivlets Scripts folder. It starts with: {shebang}",
  "node.hands.card.note_script_fp":
    "Its fingerprint is {fp}. It runs only if the file is exactly this one; if it changes before it runs, it does not run.",
  "node.hands.card.note_no_box":
    "No box: it runs as you, with your access, in a clean environment. Quivlets can not see what it will do.",

  // What each tool does, in a few words (a card's heading and the line a finished hand leaves).
  "hands.tool.laptop_files_list": "Look in a folder",
  "hands.tool.laptop_files_read": "Look in a folder",
  "hands.tool.laptop_files_search": "Look in a folder",
  "hands.tool.laptop_clipboard_read": "Read your clipboard",
  "hands.tool.laptop_screen_look": "Look at your screen",
  "hands.tool.laptop_index_build": "Index a folder",
  "hands.tool.laptop_index_refresh": "Index a folder",
  "hands.tool.laptop_index_search": "Search a folder",
  "hands.tool.laptop_files_write": "Write a file",
  "hands.tool.laptop_files_edit": "Change a file",
  "hands.tool.laptop_files_append": "Add to a file",
  "hands.tool.laptop_files_save": "Write a file",
  "hands.tool.laptop_files_tidy": "Tidy up",
  "hands.tool.laptop_files_trash": "Move to the Trash",
  "hands.tool.laptop_open": "Open something",
  "hands.tool.laptop_paste": "Paste",
  "hands.tool.laptop_shortcut": "Run a Shortcut",
  "hands.tool.laptop_script": "Run a script",
  "hands.tool.laptop_command": "Run a command",
  "hands.tool.laptop_browser": "Browse for you",
  "hands.tool.other": "Use this computer",
  "hands.card.unknown": "Your Companion asks to use this computer.",

  // The hands bar.
  "hands.bar": "Hands",
  "hands.on": "Hands on",
  "hands.stop": "Stop everything",
  "hands.chip": "{state}. Open the hands room",
  "hands.paused.esc": "Stopped with Alt+Escape",
  "hands.paused.tray": "Paused from the tray",
  "hands.paused.quivctl": "Paused from the command line",
  "hands.paused.stop_button": "You pressed Stop everything",
  "hands.paused.phone": "Paused from your phone",
  "hands.paused.restart": "Hands start paused after a restart",
  "hands.paused.kill_switch": "Stopped by the kill switch",
  "hands.paused.other": "Hands paused",
  "hands.insecure": "Hands need a secure link to your Companion",
  "hands.not_offered": "Your Companion doesn't offer hands to this computer",

  // A card.
  "hands.card.list": "Waiting for your approval",
  "hands.card.tainted": "This turn read text from outside",
  "hands.card.delete": "A delete",
  "hands.card.left": "{s} s left",
  "hands.card.over": "Time is up",
  "hands.card.approve": "Approve",
  "hands.card.decline": "Decline",
  "hands.card.ask_change": "Ask for a change…",
  "hands.card.change_what": "What should change?",
  "hands.card.send_change": "Send",
  "hands.card.goal": "Goal: {goal}",
  "hands.card.sites": "Sites",
  "hands.card.dismiss": "Dismiss",
  "hands.gone.declined": "Declined",
  "hands.gone.expired": "This request ran out of time",
  "hands.gone.killed": "Stopped",
  "hands.gone.changed": "The request changed, so it was withdrawn",
  "hands.gone.answered_elsewhere": "Approved on your phone",
  "hands.done.ok": "Done: {title}",
  "hands.done.failed": "Didn't finish: {title}",

  // A held prompt of the workbench.
  "hands.prompt.list": "Your coding agent is waiting",
  "hands.prompt.session": "Session {sid}",
  "hands.prompt.tool": "Tool: {tool}",
  "hands.prompt.from_terminal": "From the terminal",
  "hands.prompt.more": "{n} more bytes not shown",
  "hands.prompt.sandbox_off": "The sandbox is off for this project",
  "hands.prompt.approve": "Approve",
  "hands.prompt.deny": "Deny",
  "hands.prompt.gone.answered_phone": "Answered on your phone",
  "hands.prompt.gone.approved_elsewhere": "Approved on your phone",
  "hands.prompt.gone.timed_out": "The prompt ran out of time",

  // The hands room.
  "hands.room.title": "Hands",
  "hands.room.folders": "Shared folders",
  "hands.room.none": "No folder is shared with your Companion yet.",
  "hands.room.read": "Can read",
  "hands.room.read_write": "Can read and change",
  "hands.room.search": "Let it search",
  "hands.room.repo": "Code project",
  "hands.room.index.none": "Not indexed yet",
  "hands.room.index.building": "Indexing…",
  "hands.room.index.ready": "Indexed: {n} files",
  "hands.room.index.stale": "The index is out of date",
  "hands.room.share": "Share a folder…",
  "hands.room.ask": "What may your Companion do there?",
  "hands.room.mode_read": "Read",
  "hands.room.mode_read_write": "Read and change",
  "hands.room.choose": "Choose the folder…",
  "hands.room.cancel": "Cancel",
  "hands.room.shared": "Folder shared",
  "hands.room.allow_changes": "Allow changes",
  "hands.room.make_read_only": "Make read only",
  "hands.room.stop_sharing": "Stop sharing",
  "hands.room.permissions": "What Quivlets may use on this computer",
  "hands.room.log": "What your Companion's hands did",
  "hands.room.log_empty": "Nothing yet.",
  "hands.room.older": "Show older",
  "hands.room.locked": "while the screen was locked",
  "hands.room.by.laptop": "approved on this computer",
  "hands.room.by.phone": "approved on your phone",
  "hands.room.by.none": "no approval needed",
  "hands.outcome.ok": "done",
  "hands.outcome.failed": "failed",
  "hands.outcome.declined": "declined",
  "hands.outcome.refused": "refused",
  "hands.outcome.unconfirmed": "not approved in time",
  "hands.outcome.changed": "changed before it ran",
  "hands.outcome.killed": "stopped",
  "hands.outcome.expired": "expired",
  "hands.room.browser": "Open the Companion's browser",
  "hands.room.browser_opened": "The Companion's browser is open.",
  "hands.room.no_chromium": "No Chromium on this computer",
  "hands.room.browser_row": "The Companion's browser",
  "hands.room.chromium_ready": "Chromium is ready",
  "hands.room.screen_asks": "Your desktop asks you each time a screen is shared.",

  // The canvas.
  "hands.canvas.guarded": "Press any key to go on",
  "hands.canvas.fingerprint": "Use your fingerprint",
  "hands.canvas.reply": "Your Companion's reply",
  "hands.canvas.talk": "Talk",
  "hands.canvas.wait": "More requests wait in the panel",
  "hands.canvas.elsewhere": "Approve this in the panel",
} as const;

export type HandsTextKey = keyof typeof HANDS_TEXTS;

function known(key: string): key is HandsTextKey {
  return Object.prototype.hasOwnProperty.call(HANDS_TEXTS, key);
}

/** Whether the face has a sentence for a card key the daemon sent. */
export function hasCardText(key: string): boolean {
  return key.startsWith("node.hands.card.") && known(key);
}

/**
 * The sentence of a card key with its arguments placed as they came (each placeholder once, so a
 * value is never read as another placeholder), or null for a key this face does not have.
 */
export function cardText(key: string, args: Readonly<Record<string, string>> | undefined): string | null {
  if (!hasCardText(key)) return null;
  return fillText(HANDS_TEXTS[key as HandsTextKey], args ?? {});
}

/** The few words for a tool ("Write a file"), whatever its name. */
export function toolTitle(tool: string): string {
  const k = `hands.tool.${tool}`;
  if (known(k)) return HANDS_TEXTS[k];
  if (tool.startsWith("laptop_browser")) return HANDS_TEXTS["hands.tool.laptop_browser"];
  return HANDS_TEXTS["hands.tool.other"];
}
