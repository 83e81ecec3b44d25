import { describe, expect, it } from "vitest";
import { render } from "@testing-library/preact";

describe("skeleton", () => {
  it("renders", () => {
    const { getByText } = render(<main>Quivlets</main>);
    expect(getByText("Quivlets")).toBeTruthy();
  });
});
