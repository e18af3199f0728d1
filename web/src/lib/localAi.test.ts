import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { checkLocalAiAvailability, UzuClient } from "./localAi";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const INTEL = "Local AI requires Apple Silicon; Intel Macs are not supported.";
const status = (error: string | null) => ({
  success: true,
  status: { is_running: false, model_loaded: false, model_name: null, port: null, error },
});
const commands = () => invoke.mock.calls.map(([cmd]) => cmd);
const argsOf = (cmd: string) => invoke.mock.calls.find(([c]) => c === cmd)?.[1];

beforeEach(() => {
  handlers = {
    is_privacy_mode_available: () => true,
    initialize_uzu_sidecar: () => ({ success: true, message: "ok", error: null }),
    get_uzu_status: () => status(null),
    start_uzu_sidecar: () => ({ success: true, message: "Uzu sidecar started on port 1", error: null }),
    stop_uzu_sidecar: () => ({ success: true, message: "Uzu sidecar stopped", error: null }),
    get_uzu_base_url: () => null,
    check_uzu_health: () => true,
    generate_uzu_medical_note: () => "note",
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const h = handlers[cmd];
    if (!h) throw new CommandError(cmd, `unexpected ${cmd}`);
    return h(args);
  });
});

const refuse = (cmd: string, text: string) => (handlers[cmd] = () => Promise.reject(new CommandError(cmd, text)));

describe("checkLocalAiAvailability", () => {
  it.each([
    ["available", () => undefined, { state: "available" }],
    ["unavailable with the status error", () => {
      handlers.is_privacy_mode_available = () => false;
      handlers.get_uzu_status = () => status(INTEL);
    }, { state: "unavailable", reason: INTEL }],
    ["unavailable without an error", () => {
      handlers.is_privacy_mode_available = () => false;
      handlers.get_uzu_status = () => status("");
    }, { state: "unavailable", reason: "Local AI is unavailable on this device." }],
    ["a failed question", () => refuse("is_privacy_mode_available", "boom"),
      { state: "error", reason: "Could not check local AI availability. Try again." }],
    ["a status reply with success false", () => {
      handlers.is_privacy_mode_available = () => false;
      handlers.get_uzu_status = () => ({ success: false, status: null });
    }, { state: "error", reason: "Could not check local AI availability. Try again." }],
  ])("%s", async (_name, arrange, expected) => {
    arrange();
    expect(await checkLocalAiAvailability()).toEqual(expected);
  });
});

describe("UzuClient", () => {
  it("refuses the operations that need initialize before it, and runs the others", async () => {
    const client = new UzuClient();
    for (const call of [() => client.getStatus(), () => client.getBaseUrl(), () => client.start("/m"),
      () => client.generateMedicalNote("t")]) {
      await expect(call()).rejects.toThrow("UzuClient not initialized. Call initialize() first.");
    }
    expect(invoke).not.toHaveBeenCalled();
    expect(await client.checkHealth()).toBe(true);
    expect(await client.isAvailable()).toBe(true);
    await client.stop();
    expect(commands()).toEqual(["check_uzu_health", "is_privacy_mode_available", "stop_uzu_sidecar"]);
  });

  it("initialize fails with the command's error and stays uninitialised", async () => {
    const client = new UzuClient();
    refuse("initialize_uzu_sidecar", "nope");
    await expect(client.initialize()).rejects.toThrow("nope");
    expect(client.initialized).toBe(false);
  });

  it("start refuses without availability before anything starts, else sends the request", async () => {
    const client = new UzuClient();
    await client.initialize();
    handlers.is_privacy_mode_available = () => false;
    handlers.get_uzu_status = () => status(INTEL);
    await expect(client.start("/m")).rejects.toThrow(INTEL);
    expect(commands()).not.toContain("start_uzu_sidecar");

    handlers.is_privacy_mode_available = () => true;
    await client.start("/models/qwen3", 0);
    expect(argsOf("start_uzu_sidecar")).toEqual({ request: { model_path: "/models/qwen3", port: null } });
    handlers.start_uzu_sidecar = () => ({ success: false, error: null });
    await expect(client.start("/m", 8123)).rejects.toThrow("Failed to start Uzu sidecar");
    refuse("start_uzu_sidecar", "Failed to start Uzu sidecar: Model path does not exist: /m");
    await expect(client.start("/m")).rejects.toThrow("Model path does not exist: /m");
  });

  it("stop, checkHealth and getBaseUrl swallow failures; getStatus passes them on", async () => {
    const client = new UzuClient();
    await client.initialize();
    for (const cmd of ["stop_uzu_sidecar", "check_uzu_health", "get_uzu_base_url", "get_uzu_status"]) refuse(cmd, "down");
    await expect(client.stop()).resolves.toBeUndefined();
    handlers.stop_uzu_sidecar = () => ({ success: false, error: "x" });
    await expect(client.stop()).resolves.toBeUndefined();
    expect(await client.checkHealth()).toBe(false);
    expect(await client.getBaseUrl()).toBeNull();
    await expect(client.getStatus()).rejects.toThrow("down");
  });

  it.each([
    [["t"], { transcript: "t", templateName: null, templateContent: null, maxTokens: 32768 }],
    [["t", "", "", 0], { transcript: "t", templateName: null, templateContent: null, maxTokens: 32768 }],
    [["t", "SOAP", "## S", 2048], { transcript: "t", templateName: "SOAP", templateContent: "## S", maxTokens: 2048 }],
  ] as const)("generateMedicalNote %j", async (args, expected) => {
    const client = new UzuClient();
    await client.initialize();
    expect(await client.generateMedicalNote(...(args as [string]))).toBe("note");
    expect(argsOf("generate_uzu_medical_note")).toEqual(expected);
  });

  it("never asks for the server's secret", async () => {
    const client = new UzuClient();
    await client.initialize();
    await client.getStatus();
    await client.getBaseUrl();
    await client.start("/m");
    await client.generateMedicalNote("t");
    expect(commands()).not.toContain("get_uzu_auth_token");
  });
});
