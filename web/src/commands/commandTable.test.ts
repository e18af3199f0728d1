// The page's command table (`ApplicationCommands` of index.ts) against the back end's
// (src/commands/command_table.cpp, listed by build/corvale-command-table): the same commands, each
// with the same payload keys, and no key the back end requires left optional on the page.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const build = process.env.CORVALE_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "..", "build");

interface Arguments {
  required: string[];
  optional: string[];
}

function backEndTable(): Record<string, Arguments> {
  return JSON.parse(execFileSync(join(build, "corvale-command-table"), { encoding: "utf8" }));
}

/** Every command of `ApplicationCommands` with the keys of its argument record, as the type checker sees them. */
function pageTable(): Record<string, Arguments> {
  const index = join(import.meta.dirname, "index.ts");
  const program = ts.createProgram([index], {
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    strict: true,
    noEmit: true,
    skipLibCheck: true,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(index)!;
  const alias = source.statements.find(
    (s): s is ts.TypeAliasDeclaration => ts.isTypeAliasDeclaration(s) && s.name.text === "ApplicationCommands",
  )!;
  const table = checker.getTypeAtLocation(alias.name);
  const out: Record<string, Arguments> = {};
  for (const command of checker.getPropertiesOfType(table)) {
    const commandType = checker.getTypeOfSymbolAtLocation(command, alias);
    const args = checker.getTypeOfSymbolAtLocation(checker.getPropertyOfType(commandType, "args")!, alias);
    const entry: Arguments = { required: [], optional: [] };
    for (const key of checker.getPropertiesOfType(args)) {
      (key.flags & ts.SymbolFlags.Optional ? entry.optional : entry.required).push(key.name);
    }
    out[command.name] = entry;
  }
  return out;
}

describe("the page's command table", () => {
  const back = backEndTable();
  const page = pageTable();

  it("names the commands the back end registers, no more and no fewer", () => {
    expect(Object.keys(page).sort()).toEqual(Object.keys(back).sort());
  });

  it("sends each command the keys the back end reads, and always the ones it requires", () => {
    const differences: string[] = [];
    for (const [name, backArgs] of Object.entries(back)) {
      const pageArgs = page[name];
      if (!pageArgs) continue;
      const pageKeys = [...pageArgs.required, ...pageArgs.optional].sort();
      const backKeys = [...backArgs.required, ...backArgs.optional].sort();
      if (pageKeys.join() !== backKeys.join()) differences.push(`${name}: page {${pageKeys}} back end {${backKeys}}`);
      for (const key of backArgs.required) {
        if (pageArgs.optional.includes(key)) differences.push(`${name}: ${key} is required by the back end, optional on the page`);
      }
    }
    expect(differences).toEqual([]);
  });
});
