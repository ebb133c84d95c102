// Desktop notifications of cards: when the board opens a card by itself (a
// trigger or the health check) and its investigation leaves it yellow or
// red, the desktop shows one notice with the card's line, whose action
// opens the window on that card. None while the user's mutes or rules
// silence the card, none with the setting off, at most one a card.
//
// The desktop's notifications are reached at the first notice, on a worker
// thread; where there are none (no session bus, no tray icon) that is
// logged once and notices are dropped.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "vexmoor/base/models.hpp"
#include "vexmoor/platform/notify.hpp"
#include "vexmoor/runtime/ports.hpp"
#include "vexmoor/runtime/user_scope.hpp"

namespace vexmoor::app {

inline constexpr std::string_view NOTICE_APP_NAME = "Vexmoor";
inline constexpr std::string_view NOTICE_TITLE_YELLOW = "Your computer needs a look";
inline constexpr std::string_view NOTICE_TITLE_RED = "Your computer needs attention";
inline constexpr std::string_view NOTICE_OPEN = "Open";

// Whether the card, as its investigation left it, earns a notice.
bool wants_notice(const Incident& card, const Settings& settings, std::span<const Rule> rules,
                  std::span<const Mute> mutes, double now);
// The card's notice: its line, and the action when there is a window to open.
platform::Notice card_notice(const Incident& card, bool with_action);

class CardNotices {
 public:
  // Opens the window on the card with this id.
  using OpenCard = std::function<void(const std::string& card_id)>;
  using Start = std::function<std::unique_ptr<platform::Notifier>(platform::NotifierEvents,
                                                                  std::string* why)>;
  // `open_card` is asked at each notice and click (empty: this process has
  // no window); `start` reaches the desktop (none: the platform's own).
  CardNotices(boost::asio::any_io_executor workers, std::function<OpenCard()> open_card,
              Clock clock = {}, Start start = {});
  ~CardNotices();
  CardNotices(const CardNotices&) = delete;
  CardNotices& operator=(const CardNotices&) = delete;

  // The runtime's observer (event loop): reads the user's settings, rules
  // and mutes, and hands a notice to a worker.
  void card_opened(const UserScope& who, const Incident& card);

 private:
  struct State;
  boost::asio::any_io_executor workers_;
  Clock clock_;
  std::shared_ptr<State> st_;
};

}  // namespace vexmoor::app
