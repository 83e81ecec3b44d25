// A reply of the Companion is Markdown. It is turned into HTML by marked and then everything but a
// short list of plain text elements is taken out by DOMPurify: no attribute at all survives (so no
// event handler, no address, no style), and a link keeps only its words, since nothing in a reply
// is ever followed. The result is a fragment of nodes, never HTML text set on an element.
import DOMPurify from "dompurify";
import { Marked } from "marked";

export const ALLOWED_TAGS = [
  "p",
  "br",
  "hr",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "ul",
  "ol",
  "li",
  "em",
  "strong",
  "del",
  "code",
  "pre",
  "blockquote",
  "table",
  "thead",
  "tbody",
  "tr",
  "th",
  "td",
] as const;

const marked = new Marked({ gfm: true, breaks: true, async: false });

let purifier: ReturnType<typeof DOMPurify> | null = null;

function purify(): ReturnType<typeof DOMPurify> {
  if (!purifier) purifier = DOMPurify(window);
  return purifier;
}

const CONFIG = {
  ALLOWED_TAGS: [...ALLOWED_TAGS],
  ALLOWED_ATTR: [] as string[],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  // The words of a dropped element (a link, a span) stay; a script's or a style's never do.
  KEEP_CONTENT: true,
  RETURN_DOM_FRAGMENT: true as const,
};

/** The reply as safe nodes. */
export function renderMarkdown(text: string): DocumentFragment {
  let html: string;
  try {
    html = marked.parse(text) as string;
  } catch {
    const frag = document.createDocumentFragment();
    const p = document.createElement("p");
    p.textContent = text;
    frag.appendChild(p);
    return frag;
  }
  return purify().sanitize(html, CONFIG) ?? document.createDocumentFragment();
}
