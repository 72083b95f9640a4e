// The panel's auto/review switch, kept in local storage: the panel starts in review when
// the settings' default mode or the last choice says review.
import { readText, storageKeys, writeText } from "../stores/local_storage";

export type AiMode = "auto" | "review";

export function startMode(settingsDefault: string | undefined): AiMode {
  return settingsDefault === "review" || readText(storageKeys.aiMode) === "review" ? "review" : "auto";
}

export function saveMode(mode: AiMode): void {
  writeText(storageKeys.aiMode, mode);
}
