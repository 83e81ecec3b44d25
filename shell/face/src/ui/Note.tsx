// The line a control leaves beside itself when its call was refused, read out as a status.
export function Note({ text, block }: { text: string | null; block?: boolean }) {
  if (!text) return null;
  return block ? (
    <p class="hold-note" role="status">
      {text}
    </p>
  ) : (
    <span class="hold-note" role="status">
      {text}
    </span>
  );
}
