// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";

let answers: Record<string, unknown> = {};
const invoke = vi.fn(async (name: string) => {
  const a = answers[name];
  if (a instanceof Error) throw a;
  return typeof a === "function" ? (a as () => unknown)() : (a ?? null);
});
vi.mock("../bridge/invoke", () => ({ invoke: (...a: [string]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { RESUME_PERMISSIONS_KEY } from "../lib/restartApp";
import { resetReadinessForTests, type PermissionStatus } from "../stores/readinessStore";
import { FakeAuth } from "../testing/fakeAuth";
import { OPEN_SETTINGS_FAILED, permissionInstruction, PermissionsSetup, RECHECK_INTERVAL_MS } from "./PermissionsSetup";

const page = mountPerTest();
const sent = (name: string) => invoke.mock.calls.filter(([n]) => n === name).length;
const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
const button = (name: string) => page.host.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
const buttonByText = (text: string) =>
  [...page.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text)!;

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockClear();
  localStorage.clear();
  resetReadinessForTests();
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "macos" },
  });
  answers = {
    microphone_permission_status: "denied",
    is_system_audio_available: true,
    is_accessibility_trusted: true,
    get_available_models: [],
    get_current_model: "",
  };
});
afterEach(() => vi.useRealTimers());

function onLinux() {
  installIdentity({
    auth: new FakeAuth(),
    db: new MemoryDocumentStore(),
    config: { backend_origin: "https://app.test", identity: { web: {} as never }, platform: "linux" },
  });
}

async function open(onDone = () => undefined) {
  act(() => page.root.render(<PermissionsSetup onDone={onDone} />));
  await flush();
}

describe("permissionInstruction", () => {
  it.each([
    ["microphone", "denied", "Turn on Corvale in the settings page that opens."],
    ["microphone", "not_determined", "Turn on Corvale in the settings page that opens."],
    ["microphone", "restricted", "Your device administrator controls this permission."],
    ["accessibility", "restricted", "Your device administrator controls this permission."],
    ["accessibility", "not_determined", "Turn on Corvale. If it’s missing, use + and select Corvale in Applications."],
    ["microphone", "granted", null],
    ["accessibility", "not_required", null],
  ] as const)("%s %s", (key, status, text) => {
    expect(permissionInstruction(key, status as PermissionStatus)).toBe(text);
  });
});

describe("PermissionsSetup", () => {
  it("a denied microphone opens its pane without prompting, once for a double click, and turns Allowed by itself", async () => {
    await open();
    expect(page.text()).toContain("A few quick permissions.");
    expect(page.text()).toContain("Insert into other appsAllowed");
    expect(button("Open settings for Insert into other apps").textContent).toBe("Open settings");
    const enable = button("Enable Microphone");
    act(() => {
      enable.click();
      enable.click();
    });
    await flush();
    expect(sent("request_microphone_permission")).toBe(0);
    expect(sent("open_microphone_settings")).toBe(1);
    expect(localStorage.getItem(RESUME_PERMISSIONS_KEY)).toBe("true");
    expect(page.text()).toContain("Turn on Corvale in the settings page that opens.");
    expect(page.text()).toContain("macOS asked you to quit and reopen?");

    // Granted in System Settings: the next automatic check shows it, with no click.
    answers.microphone_permission_status = "granted";
    await act(async () => vi.advanceTimersByTimeAsync(RECHECK_INTERVAL_MS));
    expect(page.text()).toContain("MicrophoneAllowed");
    expect(page.text()).toContain("Permission setup complete.");
    expect(page.text()).not.toContain("Turn on Corvale in the settings page that opens.");
    expect(page.text()).not.toContain("You can browse notes now");
  });

  it.each([
    ["granted", true, "Open settings for Insert into other apps", 0],
    ["not trusted", false, "Enable Insert into other apps", 1],
  ])("Accessibility %s: the system is asked only when it is missing, and its pane opens either way", async (_name, trusted, label, prompts) => {
    answers.is_accessibility_trusted = trusted;
    await open();
    act(() => button(label).click());
    await flush();
    expect(sent("request_accessibility_trust")).toBe(prompts);
    expect(sent("open_accessibility_settings")).toBe(1);
    expect(page.text().includes("Turn on Corvale. If it’s missing, use + and select Corvale in Applications.")).toBe(!trusted);
  });

  it("on Linux, Enable access turns the desktop's accessibility on and needs no settings page", async () => {
    onLinux();
    let enabled = false;
    answers.microphone_permission_status = "granted";
    answers.is_accessibility_trusted = () => enabled;
    answers.request_accessibility_trust = () => (enabled = true);
    await open();
    expect(page.text()).toContain("A few quick permissions.");
    expect(page.text()).toContain("The desktop’s accessibility support, which lets Corvale reach other apps’ text fields.");
    expect(page.text()).not.toContain("Privacy & Security");
    act(() => button("Enable Insert into other apps").click());
    await flush();
    expect(sent("request_accessibility_trust")).toBe(1);
    expect(sent("open_accessibility_settings")).toBe(0);
    expect(page.text()).toContain("Insert into other appsAllowed");
    expect(page.text()).toContain("Permission setup complete.");
    expect(page.text()).not.toContain("macOS asked you to quit and reopen?");
  });

  it("on Linux, where the accessibility cannot be turned on, the row says what to turn on instead of an error", async () => {
    onLinux();
    answers.microphone_permission_status = "granted";
    answers.is_accessibility_trusted = false;
    answers.request_accessibility_trust = false;
    answers.open_accessibility_settings = new CommandError(
      "open_accessibility_settings",
      "Failed to open the desktop's settings: no settings tool is known for this desktop",
    );
    await open();
    act(() => button("Enable Insert into other apps").click());
    await flush();
    expect(sent("open_accessibility_settings")).toBe(1);
    expect(page.text()).toContain("Turn on “Assistive technologies” in your desktop’s accessibility settings.");
    expect(page.host.querySelector("[role=alert]")).toBeNull();
    expect(button("Enable Insert into other apps").disabled).toBe(false);
  });

  it("a microphone never asked prompts first; a failure that is not the back end's shows the generic text", async () => {
    answers.microphone_permission_status = "not_determined";
    answers.open_microphone_settings = new TypeError("Failed to fetch");
    await open();
    act(() => button("Enable Microphone").click());
    await flush();
    expect(sent("request_microphone_permission")).toBe(1);
    expect(page.host.querySelector("[role=alert]")?.textContent).toBe(OPEN_SETTINGS_FAILED);
    // The guard is released: the button works again.
    expect(button("Enable Microphone").disabled).toBe(false);
  });

  it("a refused restart shows the back end's reason, clears the resume key and re-enables the controls", async () => {
    answers.restart_current_app = new CommandError("restart_current_app", "Restart the development app from your terminal.");
    await open();
    act(() => button("Enable Microphone").click());
    await flush();
    act(() => buttonByText("Restart Corvale").click());
    await flush();
    expect(page.host.querySelector("[role=alert]")?.textContent).toBe("Restart the development app from your terminal.");
    expect(localStorage.getItem(RESUME_PERMISSIONS_KEY)).toBeNull();
    expect(buttonByText("Restart Corvale").disabled).toBe(false);
    expect(button("Enable Microphone").disabled).toBe(false);
  });

  it("a failed check offers Check again; Continue waits for the first check", async () => {
    answers.microphone_permission_status = new Error("bridge down");
    const onDone = vi.fn();
    act(() => page.root.render(<PermissionsSetup onDone={onDone} />));
    expect(buttonByText("Continue to Corvale").disabled).toBe(true);
    await flush();
    expect(page.host.querySelector("[role=alert]")?.textContent).toContain("Couldn’t check permissions. Try again.");
    answers.microphone_permission_status = "granted";
    act(() => buttonByText("Check again").click());
    await flush();
    expect(page.host.querySelector("[role=alert]")).toBeNull();
    act(() => buttonByText("Continue to Corvale").click());
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
