// A QR code drawn as one SVG path. The text is a secret shown on screen only: it goes into the
// encoder and nowhere else (no attribute, no accessible name, no log), and the picture is dropped
// with the component. Dark modules on white, at least 5 px a module and a 4-module quiet zone, so a
// phone's camera reads it off the screen.
import qrcode from "qrcode-generator";
import { useMemo } from "preact/hooks";
import { t } from "../copy/copy";

/** Longest text drawn: the daemon's codes are far shorter, so a longer one is not what it sent. */
export const QR_MAX_TEXT = 1024;
export const QR_QUIET = 4;
export const QR_MIN_MODULE_PX = 5;

export interface QrMatrix {
  readonly size: number;
  readonly dark: (row: number, col: number) => boolean;
}

/** Encodes the text exactly as given (byte mode, UTF-8, no case change); null when it can't be. */
export function encodeQr(text: string): QrMatrix | null {
  if (text.length === 0 || text.length > QR_MAX_TEXT) return null;
  try {
    const q = qrcode(0, "M");
    // The encoder's default byte conversion drops the high byte of every character; UTF-8 keeps
    // the text whole.
    const bytes = new TextEncoder().encode(text);
    q.addData(String.fromCharCode(...bytes), "Byte");
    q.make();
    const size = q.getModuleCount();
    return { size, dark: (r, c) => q.isDark(r, c) };
  } catch {
    return null;
  }
}

/** The SVG path of the dark modules, one unit a module, offset by the quiet zone. */
export function qrPath(m: QrMatrix): string {
  const parts: string[] = [];
  for (let r = 0; r < m.size; r++) {
    let c = 0;
    while (c < m.size) {
      if (!m.dark(r, c)) {
        c++;
        continue;
      }
      const start = c;
      while (c < m.size && m.dark(r, c)) c++;
      parts.push(`M${start + QR_QUIET} ${r + QR_QUIET}h${c - start}v1h-${c - start}z`);
    }
  }
  return parts.join("");
}

export interface QrProps {
  /** The text to encode; never rendered or put in an attribute. */
  readonly text: string;
  /** Pixels a module (at least 5). */
  readonly modulePx?: number;
  /** The image's accessible name: "QR code", save the phone pairing sheet's "Pairing code". */
  readonly label?: string;
}

export function Qr({ text, modulePx = 6, label }: QrProps) {
  const m = useMemo(() => encodeQr(text), [text]);
  const path = useMemo(() => (m ? qrPath(m) : ""), [m]);
  if (!m) {
    return (
      <p class="qr-bad" role="status">
        {t("qr.bad")}
      </p>
    );
  }
  const units = m.size + 2 * QR_QUIET;
  const px = units * Math.max(QR_MIN_MODULE_PX, Math.round(modulePx));
  return (
    <svg
      class="qr"
      role="img"
      aria-label={label ?? t("qr.label")}
      width={px}
      height={px}
      viewBox={`0 0 ${units} ${units}`}
      shape-rendering="crispEdges"
    >
      <rect width={units} height={units} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
