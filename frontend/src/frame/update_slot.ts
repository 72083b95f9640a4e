// The newer version the update store knows of, for the strip's update button. The update
// store registers its hook; until then no update is known.
let useVersion: () => string | null = () => null;

export function registerUpdateVersion(hook: () => string | null): void {
  useVersion = hook;
}

export function useUpdateVersion(): string | null {
  return useVersion();
}
