// Brings the element (the receiver) to the middle of the viewport and tells whether a click at its
// centre would land on it. A link that would open elsewhere is kept in this tab.
function () {
  if (!(this instanceof Element)) return null;
  const el = this;
  el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  const link = el.closest("a[target]");
  if (link && link.getAttribute("target") !== "_self") link.setAttribute("target", "_self");
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  let ok = !!hit && (hit === el || el.contains(hit));
  if (!ok && hit) {
    const l = hit.closest("label");
    if (l && l.control === el) ok = true;
  }
  return JSON.stringify({ x: x, y: y, w: r.width, h: r.height, ok: ok });
}
