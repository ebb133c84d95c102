// What the board shows and whether a problem is silenced: pure functions over
// the open cards, the latest sample and the user's rules and mutes, and the
// board's JSON text kept between requests.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmoor/base/models.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

// The statuses of cards that count for the board.
inline constexpr std::array<IncidentStatus, 2> OPEN_STATUSES{IncidentStatus::investigating,
                                                             IncidentStatus::open};

// Colour words and their rank; any other word ranks 0.
inline constexpr std::array<std::pair<std::string_view, int>, 3> COLOR_RANK{
    {{"green", 0}, {"yellow", 1}, {"red", 2}}};

// Rank of a colour word (0 for words outside COLOR_RANK).
int color_word_rank(std::string_view color);

inline constexpr std::string_view ALL_QUIET_LINE = "All quiet.";
inline constexpr std::string_view INVESTIGATING_LINE = "Looking into it\u2026";
inline constexpr std::string_view SOMETHING_OFF_LINE = "Something looks off.";

// True when `pattern` is "*" or occurs, ignoring letter case, in
// `fingerprint`; false when either is empty.
bool fingerprint_matches(std::string_view pattern, std::string_view fingerprint);

// "busy" when an active mute (until_ts later than `now`) matches, else "fine"
// when a rule matches, else nullopt. Mutes are checked before rules.
std::optional<std::string> is_silenced(std::string_view fingerprint, std::span<const Rule> rules,
                                       std::span<const Mute> mutes, double now);

// Worst colour among the open cards; green when there are none.
Color board_color(std::span<const Incident> incidents);

// The card the board's line comes from: the worst open card (the earliest of
// equal colour, so pass the newest first); null when none is open.
const Incident* line_card(std::span<const Incident> incidents);

// The board's one line: from the line's card, or "All quiet.".
std::string board_line(std::span<const Incident> incidents);

// What the sampling sees beside the cards: the holds it watches (for the
// current user, silenced and cooling-down problems left out) and the open
// cards whose process has exited.
struct BoardSeen {
  std::vector<Watch> watching;
  std::vector<ExitedCard> exited;
  bool operator==(const BoardSeen&) const;
};

// The watches no open card of these already stands for (by fingerprint).
std::vector<Watch> watches_for(std::span<const Watch> watching, std::span<const Incident> open);
// The exited cards among these open cards.
std::vector<ExitedCard> exited_for(std::span<const ExitedCard> exited,
                                   std::span<const Incident> open);

// The open cards whose process (`primary_pid`) no longer runs: gone, ended,
// or its id now taken by a process that started after the card. Reads the
// system's process table: call it on a worker.
std::vector<ExitedCard> exited_cards(std::span<const Incident> open);

// The open cards of `db`, newest first: the list the database keeps in
// memory, read from the file only while that list is not known.
std::vector<Incident> open_cards(Store& db);

// Gauges of a sample; all zero without one.
Gauges gauges_from_sample(const Sample* sample);
Gauges gauges_from_sample(const std::optional<Sample>& sample);

// The board of these open cards (newest first) and this latest sample.
HealthBoard make_board(std::vector<Incident> open, std::optional<Sample> latest,
                       bool investigating, bool model_ready, const BoardSeen& seen = {});

// True when both samples hold the same values, reals compared bit for bit
// (so a -0.0 or a NaN never passes for another value).
bool same_sample(const Sample& a, const Sample& b);

// The board's JSON text (the text of to_json(make_board(...))), kept and
// made again only when something it shows has changed: the database's kept
// list of open cards, the latest sample or one of the flags. A request for
// the board then costs a comparison and a copy instead of building and
// writing every card. Any thread.
class BoardText {
 public:
  std::string text(Store& db, std::optional<Sample> latest, bool investigating, bool model_ready,
                   const BoardSeen& seen = {});

 private:
  std::mutex mu_;
  // Held, so a list that is gone can never be mistaken for a new one at the
  // same address. None: nothing kept.
  std::shared_ptr<const Store::OpenCards> cards_;
  std::optional<Sample> sample_;
  bool investigating_ = false;
  bool model_ready_ = false;
  BoardSeen seen_;
  std::string text_;
};

}  // namespace vexmoor
