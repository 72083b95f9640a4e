// The password prompt for a saved connection without a stored password: Enter with a
// non-empty text connects, Escape or a press beside it cancels; failures show under the input.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { overlayStore, useOverlay } from "../stores/overlay_store";
import { ModalFrame } from "../ui/ModalFrame";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { connectWithPassword } from "./controller";

export function PasswordPrompt() {
  const connection = useOverlay((s) => s.passwordFor);
  if (!connection) return null;
  return <PromptBox key={connection.id} />;
}

function PromptBox() {
  const t = useTranslate();
  const connection = useOverlay((s) => s.passwordFor)!;
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const cancel = () => overlayStore.getState().closePasswordPrompt();

  const submit = async () => {
    if (password === "" || busy) return;
    setBusy(true);
    setError("");
    try {
      await connectWithPassword(connection, password);
    } catch (err) {
      setError(String(err));
      setBusy(false);
    }
  };

  return (
    <ModalFrame onClose={cancel} className="password-prompt" labelledBy="password-prompt-title">
      <h3 id="password-prompt-title" className="prompt-title">
        {t("prompt.title", { addr: `${connection.user}@${connection.host}` })}
      </h3>
      <input
        ref={input}
        className="input"
        type="password"
        placeholder={t("prompt.placeholder")}
        value={password}
        disabled={busy}
        onChange={(e) => setPassword(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
        }}
      />
      {busy && (
        <p className="busy-text">
          <Spinner />
          {t("form.connecting")}
        </p>
      )}
      {error !== "" && <ErrorText className="prompt-error" text={error} />}
    </ModalFrame>
  );
}
