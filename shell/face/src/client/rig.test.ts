import { afterEach, describe, expect, it } from "vitest";
import { offerToRig, type Rig } from "./rig";

afterEach(() => {
  delete window.quivRig;
});

describe("offerToRig", () => {
  const thing = { write() {} };
  const cases: Array<{ name: string; rig: unknown; heard: boolean }> = [
    { name: "no rig", rig: undefined, heard: false },
    { name: "a rig without offer", rig: {}, heard: false },
    { name: "offer that is not a function", rig: { offer: "x" }, heard: false },
    { name: "a listening rig", rig: "listening", heard: true },
    { name: "a rig that throws", rig: "throwing", heard: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const heard: Array<[string, unknown]> = [];
      if (c.rig === "listening" || c.rig === "throwing") {
        const rig: Rig = {
          offer: (what, t) => {
            heard.push([what, t]);
            if (c.rig === "throwing") throw new Error("rig: broken");
          },
        };
        window.quivRig = rig;
      } else if (c.rig !== undefined) {
        window.quivRig = c.rig as Rig;
      }
      expect(() => offerToRig("terminal", thing)).not.toThrow();
      expect(heard).toEqual(c.heard ? [["terminal", thing]] : []);
    });
  }
});
