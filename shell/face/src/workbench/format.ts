// Small words of the workbench's rows: a clock time, a folder with the home folder as ~, a size.

/** The time of day of a timestamp, as this computer shows it (24-hour, "16:05"). */
export function clock(at: string | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  if (!Number.isFinite(d.getTime())) return "";
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** A folder with the person's home folder written as ~. */
export function tilde(path: string | undefined): string {
  if (!path) return "";
  const m = /^(\/home\/[^/]+|\/root)(?=\/|$)/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

/** A byte count in the largest unit that keeps it above one ("12 KB"). */
export function size(bytes: number): string {
  if (!(bytes >= 0)) return "";
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1).replace(/\.0$/, "")} MB`;
}

/** A count with the thousands marked ("1,204"). */
export function count(n: number): string {
  return Math.round(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}
