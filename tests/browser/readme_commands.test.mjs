// Every command of the README's opening section exists and does what the README says: each runs
// as `make -n` (the run and the whole build are long), and the recipe it prints starts what the
// text promises. The supervisor's own behaviour is tested in local_services.test.mjs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { build, source } from "./support.mjs";

/** The opening section: everything before the README's second-level "Commands" heading. */
function opening() {
  const readme = readFileSync(join(source, "README.md"), "utf8");
  const end = readme.indexOf("\n## Commands");
  assert.ok(end > 0, "the README has a Commands section after its opening");
  return readme.slice(0, end);
}

/** The commands: lines of its sh blocks (comments dropped) and inline code that starts with make. */
function commands(text) {
  const found = [];
  for (const block of text.matchAll(/```sh\n([\s\S]*?)```/g))
    for (const line of block[1].split("\n")) {
      const command = line.replace(/#.*$/, "").trim();
      if (command) found.push(command);
    }
  for (const inline of text.matchAll(/`(make [^`]+)`/g)) found.push(inline[1]);
  return [...new Set(found)];
}

/** A command line's words as a shell splits them (these hold no spaces inside their quotes). */
const words = (line) => line.split(/\s+/).map((w) => w.replace(/"/g, ""));

test("each command of the README's opening section runs and starts what the README says", () => {
  const found = commands(opening());
  for (const wanted of ["make run", "make test", "make run CORVALE_CONFIG=my-services.json", 'make run ARGS="--headless"'])
    assert.ok(found.includes(wanted), `the README no longer shows ${wanted}: ${JSON.stringify(found)}`);
  for (const line of found) {
    const [tool, ...args] = words(line);
    assert.equal(tool, "make", `${line}: only make commands are expected in the opening section`);
    const r = spawnSync("make", ["-n", `BUILD=${build}`, ...args], { cwd: source, encoding: "utf8" });
    assert.equal(r.status, 0, `${line}\n${r.stdout}\n${r.stderr}`);
    if (args[0] === "run") {
      const launch = r.stdout.split("\n").find((l) => l.startsWith(`${build}/corvale-local-services `));
      assert.ok(launch, `${line} does not start the supervisor:\n${r.stdout}`);
      assert.match(launch, new RegExp(`-- ${build}/corvale( |$)`), launch);
      if (line.includes("--headless")) assert.match(launch, /corvale --headless$/, launch);
    }
    if (args[0] === "test") assert.match(r.stdout, /ctest --test-dir/, r.stdout);
  }
});

test("the README and docs name the demo account that config/local-services.json sets", () => {
  const { email, password } = JSON.parse(readFileSync(join(source, "config", "local-services.json"), "utf8")).demo_account;
  assert.match(opening(), new RegExp(`sign in with \\*\\*${email}\\*\\* and the password \\*\\*${password}\\*\\*`));
  const docs = readFileSync(join(source, "docs", "local-services.md"), "utf8");
  assert.ok(docs.includes(`\`${email}\`, password \`${password}\``), "docs/local-services.md names another demo account");
});

