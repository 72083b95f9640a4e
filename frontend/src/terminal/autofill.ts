// Offers a saved connection's stored password when its terminal prints a password prompt.
// One instance per terminal view, used on the page thread only. Nothing is typed without
// the user's Enter; any other key withdraws the offer, and so does any output after which
// the tail is no prompt any more (the shell's next prompt, say), so a later Enter meant for
// the shell never types the password there.

import { decodedTail, pieceBytes } from "./bytes";

const tailLength = 40;

// A prompt word, optional colons and commas (ASCII or full width), spaces or tabs, then the
// end. sudo's own prompt ("[sudo] password for bob: ") is taken too, but only with its colon,
// so a sentence that ends in "password for bob" is no prompt. A line break after the word is
// no prompt either: a prompt keeps the cursor on its line, while `ls` or `echo` output that
// merely ends in the word moves on.
export const passwordPromptPattern = /(?:(?:password|passphrase|密码|口令)[：:，,]*|password for [^\s:：]+[：:])[ \t]*$/i;

export class PasswordAutofill {
  private tail = "";
  private pending = "";
  private asking = false;

  constructor(
    private readonly connectionId: string,
    private readonly storedPassword: (connectionId: string) => Promise<string>,
    private readonly showHint: (shown: boolean) => void,
  ) {}

  get prompted(): boolean {
    return this.pending !== "";
  }

  // Takes one output event's piece and returns its bytes for the emulator.
  observe(piece: string | Uint8Array): Uint8Array {
    const bytes = pieceBytes(piece);
    const text = bytes.length ? decodedTail(bytes, tailLength) : "";
    const joined = this.tail + text;
    this.tail = joined.length > tailLength ? joined.slice(joined.length - tailLength) : joined;
    const prompt = passwordPromptPattern.test(this.tail);
    if (this.pending && !prompt) {
      this.pending = "";
      this.showHint(false);
    }
    if (!this.pending && !this.asking && this.connectionId !== "" && prompt) {
      this.asking = true;
      this.storedPassword(this.connectionId).then(
        (password) => {
          this.asking = false;
          // The prompt may have gone while the answer was on its way.
          if (password && passwordPromptPattern.test(this.tail)) {
            this.pending = password;
            this.showHint(true);
          }
        },
        () => {
          this.asking = false;
        },
      );
    }
    return bytes;
  }

  // What to send for one input item of the emulator: the input itself, the password and a
  // carriage return, or null when the input is swallowed.
  gate(input: string): string | null {
    if (!this.pending) return input;
    const password = this.pending;
    this.pending = "";
    this.showHint(false);
    if (input === "\r" || input === "\n") return password + "\r";
    return input.startsWith("\x1b") ? null : input;
  }
}
