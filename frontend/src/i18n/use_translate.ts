// The screen-bound form of translate: a component using it is drawn again when the language changes.

import { useCallback, useSyncExternalStore } from "react";
import { currentLanguage, subscribeLanguage, translateIn, type TextValues } from "./translate";

export function useTranslate(): (key: string, values?: TextValues) => string {
  const language = useSyncExternalStore(subscribeLanguage, currentLanguage);
  return useCallback((key: string, values?: TextValues) => translateIn(language, key, values), [language]);
}
