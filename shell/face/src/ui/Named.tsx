// A text of the copy table with a name in it ("Call {name}"): the name, someone else's words, is
// drawn as text in its own direction, so a right-to-left name never turns the words around it. The
// words and the name are one span, so a button that spaces its parts apart keeps them as one text.
export function Named({ text, name }: { text: string; name: string }) {
  const at = text.indexOf("{name}");
  if (at < 0) return <span>{text}</span>;
  return (
    <span>
      {text.slice(0, at)}
      <bdi>{name}</bdi>
      {text.slice(at + "{name}".length)}
    </span>
  );
}
