// The pure rules that turn the service's type words, metadata and opened bodies into the contract's
// view of a message: its kind, call and share cards, the clean-up by kind, GIF captions and
// references, quoted-message previews and share previews. No state, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/nodeapi/types.h"

namespace quiv::dm {

class Media;

std::string KindOf(std::string_view type);
// A kind a preview may name.
bool PreviewKind(std::string_view kind);
// A type whose messages may be named in a preview: text, or one of the known kinds ("ai" reads as
// text but is not nameable, nor is "system").
bool NameableType(const std::string& lower_type);
std::optional<nodeapi::ChatMessageCall> DecodeCall(std::string_view body);
// The member object `name` of the metadata (a JSON object, or a string holding one), or none.
std::optional<nlohmann::json> MetaObject(std::string_view metadata, std::string_view name);
std::optional<nodeapi::ChatMessageShare> DecodeShare(std::string_view type, std::string_view metadata,
                                                     std::string_view body, bool opened);
bool IsGeneratedShareLine(std::string_view line, std::string_view title, size_t n, bool news);
std::string EntertainmentNote(const std::vector<std::string>& titles, const std::vector<int64_t>& years,
                              std::string_view body);
void ApplyKind(nodeapi::ChatMessage& m, std::string_view type, std::string_view metadata,
               std::string_view body, bool opened);
std::string GifCaption(std::string_view body, std::string_view gif);
bool LooksLikeLink(std::string_view text);
std::vector<nodeapi::MediaRef> GifRef(Media* media, const std::string& scope, const std::string& message_id,
                                      const std::string& gif);

struct QuoteViewOut {
  std::optional<std::string> kind;
  std::string preview;
  std::optional<nodeapi::ChatMessageReplyToShare> share;
};
QuoteViewOut QuoteView(const nlohmann::json& quote, const nodeapi::ChatMessage* held);
std::string TitleFromShareBody(std::string_view type, std::string_view body);
std::string ShareWords(const std::optional<nodeapi::ChatMessageShare>& card);
std::optional<std::pair<std::string, nodeapi::ChatThreadPreviewShare>> SharePreview(
    const std::optional<nodeapi::ChatMessageShare>& card);

}  // namespace quiv::dm
