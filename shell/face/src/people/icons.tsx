// The line icons of a thread's controls (drawn in the text's colour; the buttons carry the names).
const PATHS = {
  react: "M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.5 9.5c.6.9 1.5 1.4 2.5 1.4s1.9-.5 2.5-1.4M6 6.3v.1M10 6.3v.1",
  reply: "M6.5 3.5 2.5 7.5l4 4M2.5 7.5H10a3.5 3.5 0 0 1 3.5 3.5v1.5",
  edit: "M10.5 2.5l3 3-8 8h-3v-3l8-8ZM9 4l3 3",
  delete: "M2.5 4.5h11M6 4.5V2.5h4v2M4 4.5l.7 9h6.6l.7-9M6.8 7v4.5M9.2 7v4.5",
  more: "M3.5 8h.01M8 8h.01M12.5 8h.01",
  call: "M5.2 2.5 3 2.8c-.4 3.6 1 6.4 3.3 8.6 2.2 2.1 4.8 3.3 7.8 3.1l.4-2.3-2.8-1.4-1.3 1.3c-1.6-.8-3-2.2-3.8-3.8l1.3-1.3-1.4-2.8Z",
  mute: "M3 6h2.5L9 3v10L5.5 10H3V6ZM11.5 6l3 4M14.5 6l-3 4",
  pin: "M6 2.5h4l-.5 4 2 2.5H4.5l2-2.5-.5-4ZM8 9v4.5",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name }: { name: IconName }) {
  return (
    <svg viewBox="0 0 16 16" aria-hidden="true" class={name === "more" ? "pp-icon dots" : "pp-icon"}>
      <path d={PATHS[name]} />
    </svg>
  );
}
