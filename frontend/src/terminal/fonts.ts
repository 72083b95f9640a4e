// The terminal's font faces are loaded once for the page before the first emulator is made,
// so its cell size is measured with the real font. A failed load is ignored.

let loading: Promise<void> | null = null;

export function terminalFontsReady(): Promise<void> {
  if (!loading) {
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    loading = fonts
      ? Promise.all([fonts.load('13px "JetBrains Mono"'), fonts.load('bold 13px "JetBrains Mono"')]).then(
          () => undefined,
          () => undefined,
        )
      : Promise.resolve();
  }
  return loading;
}
