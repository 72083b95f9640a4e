// A dock tab's image: the file's data address scaled into the dock, or a note when the
// browser cannot decode it.

import { useEffect, useState } from "react";
import { useTranslate } from "../i18n/use_translate";

export function ImagePreview({ src, name }: { src: string; name: string }) {
  const t = useTranslate();
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [src]);
  if (broken) return <div className="dock-image-error">{t("editor.imageError")}</div>;
  return (
    <div className="dock-image">
      <img src={src} alt={name} onError={() => setBroken(true)} />
    </div>
  );
}
