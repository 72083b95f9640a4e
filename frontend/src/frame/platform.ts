// The body's platform marks, from the user-agent text. The window buttons show only with
// "is-frameless"; on Mac the strip leaves room for the system's own buttons.

export function platformClasses(userAgent: string): string[] {
  if (/Macintosh|Mac OS X/i.test(userAgent)) return ["is-mac"];
  if (/Windows/i.test(userAgent)) return ["is-windows", "is-frameless"];
  if (/Linux/i.test(userAgent) && !/Android/i.test(userAgent)) return ["is-linux", "is-frameless"];
  return [];
}

export function markPlatform(body: HTMLElement, userAgent: string): void {
  body.classList.add(...platformClasses(userAgent));
}
