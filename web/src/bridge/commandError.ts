// The rejection of a command the back end refused: its message is the back end's text, word for
// word. Kept apart from the transport so that tests replacing the transport keep the class.

export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = "CommandError";
  }
}

/** True for a refusal answered by the back end, false for a local failure (network, time limit, code). */
export function isCommandError(error: unknown): error is CommandError {
  return error instanceof CommandError;
}
