import { act, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { statusOf } from "../../chat/testing";
import { Panel } from "../../frames/Panel";
import { Rooms } from "../../frames/Rooms";
import { setRoomsForTests, ROOMS } from "../../rooms/registry";
import { status } from "../../stores/status";
import { settingsRig, type SettingsRig } from "./testRig";

let r: SettingsRig | undefined;
afterEach(() => {
  r?.done();
  r = undefined;
  setRoomsForTests(null);
});

// The frames with home, a room of the daemon's and settings (the Companion's room is another
// chunk with its own reads).
function withRooms(): void {
  setRoomsForTests([
    ROOMS.find((d) => d.id === "")!,
    { id: "hands", windows: ["panel", "rooms"], title: "room.hands", load: async () => ({ default: () => <p>hands room</p> }) },
    ROOMS.find((d) => d.id === "settings")!,
  ]);
}

const places = (rig: SettingsRig) => rig.fk.calls.filter((c) => c.method === "PanelPlace").map((c) => c.args[0]);
const settled = async (rig: SettingsRig) => {
  for (let i = 0; i < 4; i++) await rig.flush();
};

describe("opening settings", () => {
  it.each([
    ["node:menu settings", (rig: SettingsRig) => rig.fk.emit("node:menu", "settings"), false],
    ["node:panel-open settings", (rig: SettingsRig) => rig.fk.emit("node:panel-open", { reason: "settings" }), false],
    ["node:menu sign_out", (rig: SettingsRig) => rig.fk.emit("node:menu", "sign_out"), true],
  ])("%s shows settings in the panel and tells the app its place", async (_, ask, sheet) => {
    // Sign-out opens the account pane with its sheet; its Back returns to the list first.
    withRooms();
    r = settingsRig({ mount: false });
    status.value = statusOf({ auth: { state: "signed_in", atom: { id: "7", name: "Ann" } } });
    render(<Panel />);
    await settled(r);
    ask(r);
    await settled(r);
    expect(screen.getByRole("heading", { name: sheet ? "Account" : "Settings" })).toBeTruthy();
    expect(places(r).at(-1)).toBe("settings");
    expect(!!screen.queryByRole("dialog")).toBe(sheet);
    if (sheet) {
      await act(async () => screen.getByRole("button", { name: "Cancel" }).click());
      await act(async () => screen.getByRole("button", { name: "Back" }).click());
      await settled(r);
      expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
      expect(places(r).at(-1)).toBe("settings");
    }
    await act(async () => screen.getByRole("button", { name: "Back" }).click());
    await settled(r);
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
    expect(places(r).at(-1)).toBe("home");
  });

  it("in the rooms window, settings is the face's own view: no room.open, and Back returns to the room before", async () => {
    withRooms();
    r = settingsRig({ mount: false });
    status.value = statusOf({});
    r.fk.always("room.open", (p: Record<string, unknown>) => ({ window_id: "w1", room: p["room"] }));
    render(<Rooms room="hands" />);
    await settled(r);
    await act(async () => screen.getByRole("button", { name: "Settings" }).click());
    await settled(r);
    expect(r.sent("room.open")).toHaveLength(0);
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args)).toEqual([["settings"]]);
    r.fk.emit("node:rooms-go", "settings");
    await settled(r);
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
    // The window is wide: the list stays beside the pane opened from it.
    await act(async () => screen.getByRole("button", { name: "Microphone" }).click());
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Microphone" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Microphone" }).getAttribute("aria-current")).toBe("page");
    // The microphone test is the panel's: one button says so and goes there.
    expect(screen.getByRole("button", { name: "Test in the panel" })).toBeTruthy();
    expect(screen.queryByText("Test the microphone")).toBeNull();
    await act(async () => screen.getByRole("button", { name: "Back" }).click());
    await settled(r);
    expect(r.sent("room.open").map((l) => l.params)).toEqual([{ room: "hands" }]);
    expect(r.fk.calls.filter((c) => c.method === "OpenRooms").map((c) => c.args).at(-1)).toEqual(["hands"]);
  });
});
