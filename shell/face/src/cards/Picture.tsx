// One picture named by ref, fetched through the daemon while it is to be seen and let go (its blob
// address revoked) when it leaves the screen.
import { useEffect, useState } from "preact/hooks";
import { t } from "../copy/copy";
import { acquire, release, type PictureSize, type PictureState } from "../stores/pictures";

export interface PictureProps {
  pic: string;
  size: PictureSize;
  alt: string;
  /** The card is in view: only then is the picture fetched. */
  show: boolean;
  class?: string;
}

export function Picture({ pic, size, alt, show, class: cls }: PictureProps) {
  const [state, setState] = useState<PictureState>({ state: "loading" });
  useEffect(() => {
    if (!show) return;
    const s = acquire(pic, size);
    const off = s.subscribe((v) => setState(v));
    return () => {
      off();
      release(pic, size);
      setState({ state: "loading" });
    };
  }, [pic, size, show]);

  const base = "acard-pic" + (cls ? " " + cls : "");
  if (state.state === "ready") {
    return <img class={base} src={state.url} alt={alt} width={state.width} height={state.height} decoding="async" />;
  }
  if (state.state === "failed") {
    return (
      <span class={base + " acard-pic-missing"} role="img" aria-label={alt} title={t("cards.picture_missing")}>
        <svg viewBox="0 0 24 24" aria-hidden="true">
          <rect x="3.5" y="4.5" width="17" height="15" rx="2" />
          <path d="M3.5 16l5-5 4 4 3-3 5 5" />
        </svg>
      </span>
    );
  }
  return <span class={base + " acard-pic-wait"} role="img" aria-label={alt} aria-busy="true" />;
}
