// Small pieces of the message kit: a photo or initial, text with its web addresses drawn as links,
// and a media drawn by its type.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ClickKind, MediaRef } from "../contract.gen";
import { t } from "../copy/copy";
import { clickKind } from "../ui/clickCall";
import { avatar } from "./avatars";
import { drawAs, imageMime, openMedia } from "./media";
import { sizeWords } from "./words";

export function Avatar({ who, id, v, name, size = 36 }: { who: "atom" | "space"; id: string; v?: string | undefined; name: string; size?: number }) {
  const url = avatar(who, id, v);
  const initial = [...name.trim()][0]?.toUpperCase() ?? "?";
  return (
    <span class="pp-avatar" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      {url ? <img src={url} alt="" width={size} height={size} /> : <span class="pp-initial">{initial}</span>}
    </span>
  );
}

/** A run of text: plain, or a web address that is drawn as a link. */
export interface Run {
  text: string;
  link: boolean;
}

// An http or https address up to the first space or a character no address holds; closing
// punctuation at its end belongs to the sentence.
const ADDRESS = /https?:\/\/[^\s<>"'`\u0000-\u001f\u007f\u200e\u200f\u202a-\u202e\u2066-\u2069]+/gi;

export function runsOf(text: string): Run[] {
  const out: Run[] = [];
  let last = 0;
  for (const m of text.matchAll(ADDRESS)) {
    let s = m[0];
    const at = m.index ?? 0;
    while (s.length > 0 && /[.,;:!?)\]}]$/.test(s)) {
      // A closing bracket opened inside the address stays with it.
      if (s.endsWith(")") && (s.match(/\(/g)?.length ?? 0) >= (s.match(/\)/g)?.length ?? 0)) break;
      s = s.slice(0, -1);
    }
    if (!/^https?:\/\/./i.test(s)) continue;
    if (at > last) out.push({ text: text.slice(last, at), link: false });
    out.push({ text: s, link: true });
    last = at + s.length;
  }
  if (last < text.length) out.push({ text: text.slice(last), link: false });
  return out;
}

/** Text as text nodes, each address a link that only asks the daemon to open it. */
export function LinkedText({ text, onOpen }: { text: string; onOpen: (url: string, kind: ClickKind) => void }) {
  return (
    <>
      {runsOf(text).map((r, i) =>
        r.link ? (
          <a
            key={i}
            class="pp-link"
            href="#"
            onClick={(e) => {
              e.preventDefault();
              onOpen(r.text, clickKind(e));
            }}
          >
            {r.text}
          </a>
        ) : (
          r.text
        ),
      )}
    </>
  );
}

type Loaded = { state: "loading" } | { state: "ready"; url: string; mime: string; size: number } | { state: "failed" };

/** Reads a media while its row is shown; the URL is revoked and the media closed when it leaves. */
export function useMedia(ref: MediaRef | null): Loaded {
  const [s, setS] = useState<Loaded>({ state: "loading" });
  const id = ref?.media_id ?? "";
  useEffect(() => {
    if (!ref) return;
    let live = true;
    let url: string | null = null;
    let close: (() => void) | null = null;
    setS({ state: "loading" });
    openMedia(ref, () => live).then(
      (o) => {
        close = o.close;
        if (!live) {
          o.close();
          return;
        }
        url = URL.createObjectURL(o.blob);
        setS({ state: "ready", url, mime: o.blob.type, size: o.blob.size });
      },
      () => live && setS({ state: "failed" }),
    );
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
      close?.();
    };
  }, [id]);
  return s;
}

function Picture({ m, alt }: { m: MediaRef; alt: string }) {
  const s = useMedia(m);
  const w = m.width ?? 240;
  const h = m.height ?? 180;
  const scale = Math.min(1, 320 / w);
  const style = { width: `${Math.round(w * scale)}px`, aspectRatio: `${w} / ${h}` };
  if (s.state === "ready" && imageMime(s.mime)) return <img class="pp-pic" src={s.url} alt={alt} style={style} />;
  // Bytes that are no picture (a link whose type was unknown) are never put in an image.
  if (s.state === "ready") {
    const { size_unknown: _unknown, ...known } = m;
    return <FileRow m={{ ...known, mime: s.mime, size: s.size }} />;
  }
  return (
    <span class="pp-pic pp-wait" style={style} role="img" aria-label={alt}>
      {s.state === "failed" ? t("people.media.failed") : ""}
    </span>
  );
}

function Video({ m }: { m: MediaRef }) {
  const [play, setPlay] = useState(false);
  const poster = useMedia(!play && m.poster_id ? { media_id: m.poster_id, kind: "image", mime: "image/jpeg", size: 0 } : null);
  const film = useMedia(play ? m : null);
  if (!play)
    return (
      <button type="button" class="pp-video-start" onClick={() => setPlay(true)}>
        {poster.state === "ready" && <img src={poster.url} alt="" class="pp-pic" />}
        <span>{t("people.media.play")}</span>
      </button>
    );
  if (film.state === "ready") return <video class="pp-pic" src={film.url} controls autoPlay />;
  return <span class="pp-wait">{film.state === "failed" ? t("people.media.failed") : t("people.media.loading")}</span>;
}

function Voice({ m }: { m: MediaRef }) {
  const [play, setPlay] = useState(false);
  const s = useMedia(play ? m : null);
  if (!play)
    return (
      <button type="button" class="btn quiet" onClick={() => setPlay(true)}>
        {t("people.media.play")} · {t("people.kind.voice")}
      </button>
    );
  if (s.state === "ready") return <audio src={s.url} controls autoPlay aria-label={t("people.kind.voice")} />;
  return <span class="pp-wait">{s.state === "failed" ? t("people.media.failed") : t("people.media.loading")}</span>;
}

export function FileRow({ m, onSave }: { m: MediaRef; onSave?: ((m: MediaRef) => void) | undefined }) {
  const name = m.name || t("people.kind.file");
  return (
    <span class="pp-file">
      <span>{m.size_unknown ? name : t("people.file_size", { name, size: sizeWords(m.size) })}</span>
      {m.saved && <span class="pp-saved"> {t("people.saved")}</span>}
      {onSave && (
        <button type="button" class="btn quiet" onClick={() => onSave(m)}>
          {t("people.save")}
        </button>
      )}
    </span>
  );
}

/** A message's media: pictures in a grid (an album), a film, a voice message or files. */
export function MediaBlock({ media, onSave }: { media: readonly MediaRef[]; onSave?: ((m: MediaRef) => void) | undefined }) {
  const pics = media.filter((m) => drawAs(m) === "image");
  const rest = media.filter((m) => drawAs(m) !== "image");
  const ref = useRef<HTMLDivElement>(null);
  return (
    <div class="pp-media" ref={ref}>
      {pics.length > 0 && (
        <div class={pics.length > 1 ? "pp-album" : "pp-single"} aria-label={pics.length > 1 ? t("people.album", { n: pics.length }) : undefined}>
          {pics.slice(0, 32).map((m) => (
            <span key={m.media_id} class="pp-pic-wrap">
              <Picture m={m} alt={t("people.photo")} />
              {onSave && (
                <button type="button" class="btn quiet pp-pic-save" onClick={() => onSave(m)}>
                  {m.saved ? t("people.saved") : t("people.save")}
                </button>
              )}
            </span>
          ))}
        </div>
      )}
      {rest.map((m) => {
        const as = drawAs(m);
        if (as === "video") return <Video key={m.media_id} m={m} />;
        if (as === "voice") return <Voice key={m.media_id} m={m} />;
        return <FileRow key={m.media_id} m={m} onSave={onSave} />;
      })}
    </div>
  );
}
