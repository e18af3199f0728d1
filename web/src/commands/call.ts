// The one door of the typed command layer to the bridge. Each module here mirrors a command module
// of the back end (src/commands/<name>.cpp, or the plugin that registers the commands): a table
// type names each command with its argument record and its answer, and one exported function per
// command calls it through `caller`. Pages and stores import those functions, never a command's
// name, so a renamed command or argument fails the type check instead of a user.
//
// Conventions: argument keys are the back end's (camelCase at the top level); a command with one
// argument takes it as a parameter, one with several takes the argument record; an answer of null
// is typed `null`. A refusal rejects with a CommandError whose message is the back end's text.
import { invoke, invokeKeepalive } from "../bridge/invoke";

/** One command: the argument record the back end reads and the answer it writes. */
export interface Command<Args extends object, Answer> {
  args: Args;
  answer: Answer;
}

/** The argument record of a command that reads none. */
export type NoArgs = Record<string, never>;

/** The argument record of command `N` of table `T`. */
export type ArgsOf<T, N extends keyof T> = T[N] extends Command<infer A, unknown> ? A : never;

type Table<T> = { [N in keyof T]: Command<object, unknown> };

// The record may be left out when every key of it is optional.
type ArgsParameter<C> = C extends Command<infer A, unknown> ? (NoArgs extends A ? [args?: A] : [args: A]) : never;

/** The call function of one table: `call(name, args)` answers that command's answer. */
export function caller<T extends Table<T>>() {
  return <N extends keyof T & string>(name: N, ...args: ArgsParameter<T[N]>): Promise<T[N]["answer"]> =>
    invoke<T[N]["answer"]>(name, (args[0] ?? {}) as Record<string, unknown>);
}

/** Like `caller`, for commands sent while the page goes away: nothing is answered. */
export function keepaliveCaller<T extends Table<T>>() {
  return <N extends keyof T & string>(name: N, ...args: ArgsParameter<T[N]>): void =>
    invokeKeepalive(name, (args[0] ?? {}) as Record<string, unknown>);
}
