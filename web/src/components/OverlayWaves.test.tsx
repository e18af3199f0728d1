// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { expect, it } from "vitest";
import { mountPerTest } from "../testing/mount";
import { OverlayWaves } from "./OverlayWaves";

const page = mountPerTest();
const bars = () => [...page.host.querySelectorAll<HTMLElement>(".overlay-waves__bar")];

// Development renders twice: a fall must still be told from a rise.
it("draws the weighted heights, rising quickly and falling slowly, and stays flat at rest", () => {
  const draw = (level: number, recording = true) =>
    act(() =>
      page.root.render(
        <StrictMode>
          <OverlayWaves level={level} recording={recording} />
        </StrictMode>,
      ),
    );
  draw(1);
  expect(bars().map((b) => b.style.height)).toEqual(["22.44px", "30px", "26.22px"]);
  expect(bars()[0].style.transition).toBe("height 55ms ease-out");
  draw(0.2);
  expect(bars()[0].style.transition).toBe("height 170ms ease-out");
  draw(0.2);
  expect(bars()[0].style.transition).toBe("height 55ms ease-out");
  draw(0.9, false);
  expect(bars().map((b) => b.style.height)).toEqual(["3px", "3px", "3px"]);
  expect(bars()[0].style.transition).toBe("none");
});
