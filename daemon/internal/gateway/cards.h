// The card state of the link: the Companion's question cards of the newest turns and the answers on
// their way, the card addresses of completed turns (and the server turns that show them), and the
// rate limit on opening them. What it needs of the turns (which turn this laptop runs, whether
// another device's turn is running) its callers say. Its lock guards the record; it is taken last and
// calls nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/answer/answer.h"
#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

// The question cards of this many cards are kept; of this many answers on their way.
inline constexpr std::size_t kMaxCards = 16;
inline constexpr std::size_t kMaxAnswerFrames = 15;
// A pending card may be answered for this long.
inline constexpr Duration kAnswerWindow = std::chrono::seconds(15);
// The card addresses of this many turns are kept; the alias of this many server turns.
inline constexpr std::size_t kMaxHeldTurns = 200;
inline constexpr std::size_t kMaxAlias = 200;
// Links open at most one a second and ten a minute.
inline constexpr Duration kOpenGap = std::chrono::seconds(1);
inline constexpr Duration kOpenWindow = std::chrono::seconds(60);
inline constexpr std::size_t kOpensPerWindow = 10;
// The longest settled result of a card that is read.
inline constexpr std::size_t kMaxResultBytes = 8192;

class Cards {
 public:
  // A card to show: its turn, whether this laptop runs that turn, and the event, whose "card" is the
  // card's text with its keys in their order.
  struct Shown {
    std::string turn_id;
    bool mine = false;
    Json event;
    RawMembers raw;
  };

  // A question card of the quick-card turn `turn_id`; `mine`: this laptop runs it. Nothing when
  // the card did not change.
  std::optional<Shown> Question(answer::Question read, const std::string& turn_id, bool mine,
                                bool other_running, Time now);
  // A `tool` frame that settled a pending card of its turn.
  std::optional<Shown> Settle(const Frame& f);
  // The answer frame to a pending card of the running turn (`running`: this laptop's running turn,
  // empty when none); Sent once it left.
  base::Result<std::string> Answer(const std::string& turn_id, const std::string& card_id,
                                   const std::string& choice, const std::vector<std::string>& selected,
                                   const std::string& free_text, bool dismiss, const std::string& frame_id,
                                   const std::string& running, bool other_running);
  void Sent(const std::string& card_id, const std::string& frame_id);
  // The gateway's answer to an answer frame; false: not one.
  bool Reply(const std::string& frame_id, bool ok);
  // The turn ended: its cards are no longer this laptop's to answer.
  void EndTurn(const std::string& turn_id);

  // The card addresses of a completed turn.
  void Hold(const std::string& turn_id, std::shared_ptr<const answer::Held> rows);
  // Those of a turn, or of the local turn a server turn shows; null when none.
  std::shared_ptr<const answer::Held> Held(const std::string& turn_id);
  // The server turn shows the cards of that local turn (empty: of none), when their addresses are held.
  void Alias(const std::string& server_turn, const std::string& local_turn);
  // Counts an open now, or the rate_limited error with the wait.
  base::Status MayOpen(Time now);

  // A new chat or a sign-out: nothing is kept.
  void Drop();

 private:
  struct QCard {
    std::string turn_id;
    bool mine = false;
    answer::Question card;
    bool sent = false;
    std::string frame;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<QCard>> q_;
  std::deque<std::string> q_fifo_;
  std::map<std::string, std::string> q_frames_;  // answer frame id → card id
  std::map<std::string, std::shared_ptr<const answer::Held>> held_;
  std::deque<std::string> held_fifo_;
  std::map<std::string, std::string> alias_;  // server turn → local turn
  std::deque<std::string> alias_fifo_;
  std::deque<Time> opens_;
  std::optional<Time> last_open_;
};

}  // namespace quiv::gateway::detail
