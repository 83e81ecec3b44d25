// What the page says about one element (the receiver): a JSON text of its facts, or null for a
// non-element. The typed value of a field never enters the label.
function () {
  if (!(this instanceof Element)) return null;
  const el = this;
  const inner = (e) => {
    try { return (e && e.innerText) || ""; } catch (x) { return ""; }
  };
  const attr = (n) => el.getAttribute(n) || "";
  const tag = el.tagName.toLowerCase();
  const labels = [];
  try { for (const l of (el.labels || [])) labels.push(inner(l)); } catch (x) {}
  const referenced = attr("aria-labelledby").split(/\s+/).filter((p) => p !== "").map((id) => {
    const r = document.getElementById(id);
    return r ? inner(r) : "";
  });
  const isField = tag === "input" || tag === "textarea" || tag === "select";
  const type = tag === "input" ? String(el.type || "").toLowerCase() : attr("type").toLowerCase();
  const buttonInput = tag === "input" && ["submit", "button", "reset", "image"].includes(type);
  let text = "";
  if (!isField) text = inner(el) || el.textContent || "";
  const label = [attr("aria-label"), attr("title"), buttonInput ? String(el.value || "") : "", text,
                 labels.join(" "), referenced.join(" "), attr("alt")]
                    .join(" ").replace(/\s+/g, " ").trim().slice(0, 400);
  const form = el.form || el.closest("form");
  const money = /(?:₹|\$|£|€|Rs\.?|INR|USD|EUR)\s?\d[\d,]*(?:\.\d+)?/g;
  let amounts = [];
  let at = form || el;
  for (let i = 0; i < 6 && at && amounts.length === 0; i++, at = at.parentElement) {
    const found = inner(at).slice(0, 3000).match(money);
    if (found) amounts = found.slice(0, 4);
  }
  let formAction = "";
  if (form) {
    const a = form.getAttribute("action");
    if (a !== null) {
      try { formAction = new URL(a, document.baseURI).href; } catch (x) { formAction = a; }
    }
  }
  let visible = false;
  try {
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    visible = r.width > 0 && r.height > 0 && st.visibility !== "hidden" && st.display !== "none";
  } catch (x) {}
  return JSON.stringify({
    tag: tag,
    type: type,
    role: attr("role").toLowerCase(),
    label: label,
    href: tag === "a" ? String(el.href || "") : "",
    download: el.hasAttribute("download"),
    inForm: !!form,
    formAction: formAction,
    disabled: el.disabled === true || attr("aria-disabled") === "true",
    autocomplete: attr("autocomplete"),
    fieldName: [attr("name"), el.id || "", attr("placeholder"), attr("aria-label")].concat(labels).join(" "),
    editable: !!el.isContentEditable,
    visible: visible,
    amounts: amounts,
    pageTitle: String(document.title || "").slice(0, 120),
    marked: el.hasAttribute("data-quivlets-secret"),
  });
}
