// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";

const installRequiredUpdate = vi.fn();
vi.mock("./updater", () => ({ installRequiredUpdate: (...a: unknown[]) => installRequiredUpdate(...a) }));

import { ForceUpdateScreen } from "./ForceUpdateScreen";

const page = mountPerTest();
const text = () => page.text();
const requirement = {
  minVersion: "0.6.10",
  forceUpdate: true,
  criticalUpdate: true,
  message: "Please update to version 0.6.10 to continue using Corvale.",
};

beforeEach(() => {
  installRequiredUpdate.mockReset();
});
describe("ForceUpdateScreen", () => {
  it("starts at once and shows the stages and the progress", async () => {
    let report: (p: number) => void = () => undefined;
    installRequiredUpdate.mockImplementation((_r, onProgress) => {
      report = onProgress;
      return new Promise(() => undefined);
    });
    await act(async () => page.root.render(<ForceUpdateScreen requirement={requirement} currentVersion="0.6.1" />));
    expect(installRequiredUpdate).toHaveBeenCalledTimes(1);
    expect(text()).toContain("A fresh start is ready.");
    expect(text()).toContain("Please update to version 0.6.10 to continue using Corvale.");
    expect(text()).toContain("Preparing...0%");
    const button = page.host.querySelector("button")!;
    expect([button.textContent, button.disabled]).toEqual(["Downloading Update...", true]);
    act(() => report(40));
    expect(text()).toContain("Downloading...40%");
    expect(page.host.querySelector("#force-update")!.getAttribute("aria-valuenow")).toBe("40");
    act(() => report(130));
    expect(text()).toContain("Installing...100%");
    expect(button.textContent).toBe("Installing Update...");
    expect(text()).toContain("The app will restart automatically after the update is installed.");
  });

  it("offers a retry when the update fails, and a manual restart when the restart did not happen", async () => {
    installRequiredUpdate.mockRejectedValueOnce(new Error("No update available despite force update requirement"));
    await act(async () => page.root.render(<ForceUpdateScreen requirement={requirement} currentVersion="0.6.1" />));
    expect(page.host.querySelector('[role="alert"]')!.textContent).toBe(
      "Failed to download update. Please check your internet connection and try again.",
    );
    const button = page.host.querySelector("button")!;
    expect([button.textContent, button.disabled]).toEqual(["Retry Update", false]);

    installRequiredUpdate.mockResolvedValueOnce(undefined);
    await act(async () => button.click());
    expect(installRequiredUpdate).toHaveBeenCalledTimes(2);
    expect(page.host.querySelector('[role="alert"]')!.textContent).toBe(
      "Update completed but failed to restart. Please restart manually.",
    );
  });

  it("words a requirement without a message itself", async () => {
    installRequiredUpdate.mockReturnValue(new Promise(() => undefined));
    await act(async () =>
      page.root.render(<ForceUpdateScreen requirement={{ ...requirement, message: "" }} currentVersion="0.6.1" />),
    );
    expect(text()).toContain(
      "An update is required to continue using Corvale. Your current version (0.6.1) needs to be updated to version 0.6.10 or higher.",
    );
  });
});
