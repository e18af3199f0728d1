import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity } from "../identity/identity";
import { FakeAuth, FakeUser } from "../testing/fakeAuth";
import { authorizedFetch, currentTimeZone } from "./authorizedFetch";

let fake: FakeAuth;
const url = "https://backend.example/api/x";
const sent = () => invoke.mock.calls.map(([, args]) => args as Record<string, unknown>);

beforeEach(() => {
  fake = new FakeAuth();
  installIdentity({ auth: fake, db: new MemoryDocumentStore() });
  invoke.mockReset();
  invoke.mockResolvedValue([200, '{"a":1}']);
});

describe("authorizedFetch", () => {
  it("fails before any IPC when nobody is signed in", async () => {
    await expect(authorizedFetch(url)).rejects.toThrow("Not authenticated");
    expect(invoke).not.toHaveBeenCalled();
  });

  it("sends a forced-refresh bearer token and the time zone; a GET gets no content type", async () => {
    const user = new FakeUser("u1");
    fake.notify(user);
    await authorizedFetch(url, { headers: { Authorization: "Bearer stolen" } });
    expect(user.tokenRequests).toEqual([true]);
    expect(invoke.mock.calls[0][0]).toBe("native_http_request");
    const zone = currentTimeZone();
    expect(sent()[0]).toEqual({
      method: "GET",
      url,
      headers: { authorization: "Bearer token:u1:1", ...(zone ? { "x-timezone": zone } : {}) },
    });
  });

  it.each([
    ["an object body as JSON, default content type", { a: 1 }, undefined, '{"a":1}', "application/json"],
    ["a text body unchanged, the caller's content type kept", "plain words", "text/plain", "plain words", "text/plain"],
  ])("POST with %s", async (_name, body, type, expectedBody, expectedType) => {
    fake.notify(new FakeUser("u1"));
    await authorizedFetch(url, {
      method: "post",
      body,
      headers: { ...(type ? { "Content-Type": type } : {}), "x-timezone": "Europe/Paris" },
    });
    const args = sent()[0] as { method: string; body: string; headers: Record<string, string> };
    expect(args.method).toBe("POST");
    expect(args.body).toBe(expectedBody);
    expect(args.headers["content-type"]).toBe(expectedType);
    expect(args.headers["x-timezone"]).toBe("Europe/Paris");
  });

  it("answers a response readable as JSON and as a stream; statuses are not failures", async () => {
    fake.notify(new FakeUser("u1"));
    const ok = await authorizedFetch(url);
    expect(ok.ok).toBe(true);
    expect(await ok.json()).toEqual({ a: 1 });
    invoke.mockResolvedValueOnce([503, "busy"]);
    const failed = await authorizedFetch(url);
    expect([failed.ok, failed.status]).toEqual([false, 503]);
    expect(await new Response(failed.body).text()).toBe("busy");
  });
});
