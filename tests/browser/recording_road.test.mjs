// The recording road in chromium against the program on the simulated platform, signed in, with the
// fake web back end and the test speech networks: a Home recording becomes a generated cloud note
// (never pasted), in privacy mode a local transcript note with its banner and nothing sent to the
// web back end; a dictation with AI Scribe on pastes the generated note into the focused field;
// real-time streaming types its phrases in order.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { build, fakeWebControl, ok, recordCalls, selectTestModel, startFake, startWorkspaceFakes, waitFor, waitSignedIn } from "./support.mjs";

const TEMPLATE = "SOAP Note (Standard)";
let fakes;
let web;
let speech;

const webControl = (method, path, body) => fakeWebControl(web, method, path, body);
const generateRequests = async () =>
  (await webControl("GET", "/requests")).filter((r) => r.path === "/api/chat/generate?mode=NORMAL");

before(async () => {
  // The speech fixture spells nothing on the test networks; this copy carries their word markers.
  speech = join(build, "browser-recording-road-speech.wav");
  execFileSync(join(build, "corvale-dictation-wav"), [speech]);
  fakes = await startWorkspaceFakes();
  web = await startFake("fake-web-backend");
  const r = await fetch(`${fakes.documents.url}/documents/${encodeURIComponent("defaultPrompts/soap")}`, {
    method: "PUT",
    body: JSON.stringify({ id: "soap", name: TEMPLATE, content: "", useCount: 1 }),
  });
  assert.equal(r.status, 200);
});
after(async () => {
  await web?.stop();
  await fakes?.stop();
});

/** The `transcript-chunk` events the page receives, in arrival order. */
function recordChunks(page) {
  const chunks = [];
  page.on("websocket", (ws) =>
    ws.on("framereceived", ({ payload }) => {
      try {
        const message = JSON.parse(payload.toString());
        if (message.event === "transcript-chunk") chunks.push(message.payload);
      } catch {
        // Not an event message.
      }
    }),
  );
  return chunks;
}

/** Signed in with the test model active, the settings given, and the page's calls recorded. */
async function signedIn(t, settings) {
  let calls;
  let chunks;
  const s = await fakes.signedIn(t, {
    config: web.config,
    remember: true,
    async beforeOpen(s) {
      ok(await s.sim("permissions", { microphone: "granted", accessibility: true }));
      ok(await s.invoke("change_ai_scribe_enabled_setting", { enabled: settings.aiScribe }));
      ok(await s.invoke("change_ai_scribe_default_template_setting", { template: TEMPLATE }));
      ok(await s.invoke("change_streaming_mode_enabled_setting", { enabled: settings.streaming ?? false }));
      calls = recordCalls(s.page, [
        "finish_streaming_output",
        "paste_markdown_as_rtf",
        "paste_markdown_as_plain",
        "paste_transcript_chunk",
        "complete_recording_operation",
      ]);
      chunks = recordChunks(s.page);
    },
  });
  if (settings.privacy) {
    // Privacy mode needs a signed-in user; the page reads the settings again when it loads.
    ok(await s.invoke("change_privacy_mode_enabled_setting", { enabled: true }));
    await s.page.reload();
    await waitSignedIn(s.page);
  }
  await selectTestModel(s);
  ok(await s.sim("mic", { wav: speech }));
  return { ...s, calls, chunks };
}

/** Waits until the companion is back to a phase after the recording. */
const recordingEnded = (s) =>
  waitFor(async () => {
    const phase = ok(await s.invoke("get_companion_snapshot")).phase;
    return !["starting", "recording", "paused", "transcribing", "generating"].includes(phase);
  }, "the recording's end");

/** The speech has played to its end and a second of silence followed it. */
async function spoken(s) {
  await waitFor(async () => ok(await s.sim("mic_done", { timeout_ms: 50 })).done, "the end of the speech");
  await new Promise((r) => setTimeout(r, 1000));
}

async function recordVisit(s) {
  ok(await s.invoke("start_workspace_recording"));
  await spoken(s);
  ok(await s.invoke("finish_visit", { operationId: null }));
}

const openssl = (uid, encrypted) =>
  JSON.parse(
    execFileSync("openssl", ["enc", "-d", "-A", "-aes-256-cbc", "-md", "md5", "-pass", `pass:${uid}`, "-base64"], {
      input: encrypted.replace(/\s+/g, ""),
      stdio: ["pipe", "pipe", "ignore"],
    }).toString(),
  );

test("a Home recording becomes one generated cloud note, saved and not pasted", async (t) => {
  const s = await signedIn(t, { aiScribe: true });
  const before = (await generateRequests()).length;
  await recordVisit(s);
  const [request] = await waitFor(async () => {
    const all = await generateRequests();
    return all.length > before ? all.slice(before) : null;
  }, "the generation request");
  const body = JSON.parse(request.body);
  assert.ok(body.prompt.content.startsWith("Desktop output requirements:"), body.prompt.content);
  assert.equal(body.prompt.name, TEMPLATE);
  assert.match(request.headers.authorization, /^Bearer \S+/);
  const chunks = body.conversation.medicalContext.transcript.chunks;
  assert.match(chunks.map((c) => c.text).join(" "), /the patient has/i);

  const uid = s.account.uid;
  const path = `users/${uid}/conversations/${body.conversation.id}`;
  const record = await waitFor(async () => {
    const r = await fetch(`${s.documents}/documents/${encodeURIComponent(path)}`);
    if (r.status !== 200) return null;
    const opened = openssl(uid, (await r.json()).encrypted);
    return opened.messages?.length === 2 ? opened : null;
  }, "the saved note");
  assert.equal(record.messages[0].role, "user");
  assert.equal(record.messages[0].content, `Generate a ${TEMPLATE}`);
  assert.equal(record.messages[1].role, "assistant");
  assert.ok(record.messages[1].content.startsWith("## Subjective"), record.messages[1].content);
  assert.deepEqual(
    record.medicalContext.transcript.chunks.map((c) => c.text),
    chunks.map((c) => c.text),
  );

  await waitFor(() => s.calls.finish_streaming_output.length > 0, "the finished output");
  assert.equal(s.calls.finish_streaming_output[0].context.workspace, true);
  assert.equal(s.calls.paste_markdown_as_rtf.length + s.calls.paste_markdown_as_plain.length, 0);
  assert.equal((await generateRequests()).length, before + 1);
  await recordingEnded(s);
});

test("in privacy mode the transcript is kept as a local note and nothing reaches the web back end", async (t) => {
  const s = await signedIn(t, { aiScribe: true, privacy: true });
  const before = (await webControl("GET", "/requests")).length;
  await recordVisit(s);
  await s.page.getByText("Your transcript is saved locally. The formatted note could not be generated.").waitFor();
  const notes = ok(await s.invoke("get_local_scribes", { expectedUserId: s.account.uid }));
  assert.ok(notes.some((n) => n.title.startsWith("Transcript · ") && n.content.trim().length > 0), JSON.stringify(notes));
  await waitFor(() => s.calls.finish_streaming_output.length > 0, "the finished output");
  assert.equal((await webControl("GET", "/requests")).length, before);
});

async function dictate(s) {
  ok(
    await s.sim("focus", {
      app: "Chart",
      bundle_id: "com.example.chart",
      pid: 4242,
      role: "AXTextArea",
      value: "",
      selection: [0, 0],
    }),
  );
  ok(await s.sim("shortcut", { shortcut: "option+space", state: "Pressed" }));
  ok(await s.sim("shortcut", { shortcut: "option+space", state: "Released" }));
  await spoken(s);
  ok(await s.sim("shortcut", { shortcut: "option+space", state: "Pressed" }));
  ok(await s.sim("shortcut", { shortcut: "option+space", state: "Released" }));
}

test("a dictation with AI Scribe on pastes the generated note into the focused field", async (t) => {
  const s = await signedIn(t, { aiScribe: true });
  await dictate(s);
  const value = await waitFor(async () => {
    const field = ok(await s.sim("field"));
    return field?.value?.includes("Subjective") ? field.value : null;
  }, "the note in the field");
  assert.match(value, /Patient reports chest pain radiating to the left arm\./);
  await waitFor(() => s.calls.complete_recording_operation.length > 0, "the completed operation");
  assert.equal(s.calls.paste_markdown_as_rtf.length, 1);
});

test("real-time streaming types its phrases into the field in order", async (t) => {
  // Privacy mode keeps the dictation on the device, where the phrases stream.
  const s = await signedIn(t, { aiScribe: false, privacy: true, streaming: true });
  await dictate(s);
  await waitFor(() => s.calls.finish_streaming_output.length > 0, "the streaming output's end");
  const pasted = s.calls.paste_transcript_chunk.map((c) => c.content);
  assert.ok(pasted.length > 0, "no phrase was pasted");
  // Pasted in sequence order, whatever order the phrases arrived in.
  const phrases = [...new Map(s.chunks.filter((c) => !c.isPartial).map((c) => [c.sequence, c.text])).entries()]
    .sort(([a], [b]) => a - b)
    .map(([, text]) => text)
    .filter((text) => text.trim() !== "");
  assert.deepEqual(pasted, phrases);
  const field = ok(await s.sim("field"));
  let at = 0;
  for (const phrase of pasted) {
    const found = field.value.indexOf(phrase.trim(), at);
    assert.ok(found >= at, `"${phrase}" not in order in "${field.value}"`);
    at = found + phrase.trim().length;
  }
});

test("in privacy mode with local AI the note is made on the device and kept as a local note", async (t) => {
  const script = join(build, "browser-recording-road-uzu.json");
  mkdirSync(build, { recursive: true });
  writeFileSync(script, JSON.stringify({ content: "## Assessment\nNote made on the device." }));
  const saved = { server: process.env.CORVALE_UZU_SERVER, script: process.env.FAKE_UZU_SCRIPT };
  process.env.CORVALE_UZU_SERVER = join(build, "fake-uzu-server");
  process.env.FAKE_UZU_SCRIPT = script;
  let s;
  try {
    s = await signedIn(t, { aiScribe: true, privacy: true });
  } finally {
    for (const [key, value] of [["CORVALE_UZU_SERVER", saved.server], ["FAKE_UZU_SCRIPT", saved.script]]) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
  }
  mkdirSync(join(s.dataDir, "models", "Qwen3-4B-Instruct"), { recursive: true });
  await s.invoke("cancel_download", { modelId: "uzu-qwen3-4b" }); // the catalogue reads the folder again
  const before = (await webControl("GET", "/requests")).length;
  await recordVisit(s);
  const note = await waitFor(async () => {
    const notes = ok(await s.invoke("get_local_scribes", { expectedUserId: s.account.uid }));
    return notes.find((n) => n.title.startsWith(`${TEMPLATE} - `));
  }, "the on-device note");
  assert.equal(note.content, "## Assessment\nNote made on the device.");
  assert.equal(note.template_name, TEMPLATE);
  assert.equal((await webControl("GET", "/requests")).length, before);
});
