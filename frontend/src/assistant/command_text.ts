// Model text on its way into a terminal. Nothing the model writes may act on the terminal
// by itself: control characters (escape sequences, interrupts, line ends hidden in a
// "single" command) are removed before anything is typed.

// Every C0 control and DEL but tab and line feed.
const controls = /[\u0000-\u0008\u000b-\u001f\u007f]/g;

export function withoutControls(text: string): string {
  return text.replace(controls, "");
}

// The one command of a suggestion, ready to sit on the prompt line unsent: an outer fence
// and a leading "$ " are taken off. Null when what is left is empty or spans several lines,
// since typing a line end would run it.
export function suggestedCommand(answer: string): string | null {
  let text = withoutControls(answer).trim();
  const fenced = /^(`{3,}|~{3,})[^\n]*\n([\s\S]*?)\n?\1\s*$/.exec(text);
  if (fenced) text = fenced[2].trim();
  text = text.replace(/^\$\s+/, "");
  if (text === "" || text.includes("\n")) return null;
  return text;
}

// What "run in terminal" types once the user has confirmed: each line of the block entered.
export function typedRun(code: string): string {
  const lines = withoutControls(code).replace(/\s+$/, "").split("\n");
  return lines.map((l) => l + "\r").join("");
}
