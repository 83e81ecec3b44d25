// Focuses the element (the receiver), selecting its whole content when it is to be replaced, and
// tells whether the focus landed on it.
function (replace) {
  if (!(this instanceof Element)) return false;
  const el = this;
  el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  el.focus();
  if (replace) {
    if ("value" in el && typeof el.select === "function") {
      el.select();
    } else if (el.isContentEditable) {
      const range = document.createRange();
      range.selectNodeContents(el);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }
  const f = document.activeElement;
  return !!f && (f === el || el.contains(f));
}
