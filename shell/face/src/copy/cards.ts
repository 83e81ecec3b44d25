// The texts of the Companion's answer cards, the question card and reading a reply aloud.
export const CARDS_TEXTS = {
  "cards.label": "Answer cards",
  "cards.open_not_found": "That can't be opened",

  "cards.sources": "Sources",
  "cards.sources_n": "Looked at {n} places",
  "cards.sources_one": "Looked at 1 place",

  "cards.watch_movies": "Films",
  "cards.watch_tv": "Shows",
  "cards.watch_mixed": "Films and shows",
  "cards.watch_movie": "Film",
  "cards.watch_show": "Show",
  "cards.watched": "Watched",
  "cards.rating": "Rated {r} out of 10",

  "cards.video": "Videos",
  "cards.video_row": "Video {n}",

  "cards.news": "News",
  "cards.news_more": "{source} and {n} more",

  "cards.drawn": "Pictures your Companion made",
  "cards.drawn_alt": "A picture your Companion made",

  "cards.page": "A page your Companion made",
  "cards.page_untitled": "Untitled page",
  "cards.page_note": "It can't be opened on this computer",

  "cards.screenshot": "A page your Companion looked at",

  "cards.research": "Research",
  "cards.research_quick": "Quick research",
  "cards.research_standard": "Research",
  "cards.research_deep": "Deep research",
  "cards.research_n": "{n} sources",
  "cards.research_one": "1 source",

  "cards.images": "Pictures from the web",
  "cards.images_alt": "Picture {n} from the web",

  "cards.vault": "From your own records",
  "cards.vault_read": "Read {n} of {found} matching records",
  "cards.vault_from": "From: {sources}",

  "cards.picture_missing": "Picture not available",

  "question.label": "Your Companion asks",
  "question.free_text": "Or type an answer",
  "question.send": "Send",
  "question.send_selected": "Send choices",
  "question.dismiss": "Not now",
  "question.sending": "Sending your answer…",
  "question.sent": "Answer sent",
  "question.answered": "Answered",
  "question.answered_with": "Answered: {label}",
  "question.dismissed": "Dismissed",
  "question.timeout": "No answer in time",
  "question.read_only": "Answer this on the device that asked",
  "question.left": "{n} s left",

  "speak.read": "Read aloud",
  "speak.stop": "Stop reading",
} as const;
