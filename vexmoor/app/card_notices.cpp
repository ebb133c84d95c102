/*
 * Shows a desktop notification when a card opens that the user did not ask for. `card_opened`
 * reads the settings, rules and mutes on the calling thread, decides, and posts the showing to a
 * worker, where the first notice starts the notifier. The notifier's `opened` event leads back to
 * the window callback with the card's id. A posted job shares ownership of the State, so it can
 * still run after the CardNotices object is gone.
 */
#include "vexmoor/app/card_notices.hpp"

#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/board.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::app {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("notices");
  return l;
}

// Cards remembered as notified, at most; the oldest are forgotten first
// (they have long been answered or closed).
constexpr std::size_t REMEMBERED = 1024;

}  // namespace

bool wants_notice(const Incident& card, const Settings& settings, std::span<const Rule> rules,
                  std::span<const Mute> mutes, double now) {
  if (!settings.desktop_notifications) return false;
  if (card.status != IncidentStatus::open) return false;
  if (card.color != Color::yellow && card.color != Color::red) return false;
  // The cards the user asked for are on the screen already.
  if (card.source != IncidentSource::trigger && card.source != IncidentSource::heartbeat)
    return false;
  return !is_silenced(card.fingerprint, rules, mutes, now);
}

platform::Notice card_notice(const Incident& card, bool with_action) {
  platform::Notice n;
  const bool red = card.color == Color::red;
  n.title = std::string(red ? NOTICE_TITLE_RED : NOTICE_TITLE_YELLOW);
  n.body = board_line(std::span<const Incident>(&card, 1));
  // This id comes back in the `opened` event and selects the card to open.
  n.key = card.id;
  if (with_action) n.action_label = std::string(NOTICE_OPEN);
  n.urgent = red;
  return n;
}

struct CardNotices::State {
  std::function<OpenCard()> open_card;
  Start start;
  std::mutex mu;
  std::set<std::string> notified;
  std::deque<std::string> order;
  bool started = false;
  // Last: it goes first, its thread (which calls back in here) with it.
  std::unique_ptr<platform::Notifier> notifier;

  // Once: true when the card had no notice yet.
  bool first_for(const std::string& id) {
    std::lock_guard lock(mu);
    // Test and mark are one step under the lock, so two threads with the same card cannot both get
    // true.
    if (!notified.insert(id).second) return false;
    order.push_back(id);
    // Both containers hold the same ids. The 1025th card pushes out the oldest, which would then
    // count as new again.
    if (order.size() > REMEMBERED) {
      notified.erase(order.front());
      order.pop_front();
    }
    return true;
  }

  // A worker: reaches the desktop at the first notice, then shows it.
  void show(const platform::Notice& notice) {
    // Held through starting and showing, so workers take turns and `first_for` waits meanwhile.
    // `opened` must not take this lock, as the notifier may call it during either step.
    std::lock_guard lock(mu);
    if (!started) {
      // Set before the attempt: a failed start is logged once and not retried, and later notices
      // are dropped.
      started = true;
      platform::NotifierEvents events;
      events.opened = [this](const std::string& id) { opened(id); };
      events.failed = [](const std::string& why) {
        log().warning("a desktop notification failed: " + why);
      };
      std::string why;
      try {
        notifier = start ? start(std::move(events), &why)
                         : platform::start_notifier(std::string(NOTICE_APP_NAME),
                                                    std::move(events), &why);
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (!notifier) log().warning("desktop notifications are off: " + why);
    }
    if (notifier) notifier->show(notice);
  }

  void opened(const std::string& id) {
    // Fetched anew for each event, because the window callback may have changed since the notice
    // was shown.
    OpenCard open = open_card ? open_card() : OpenCard();
    if (!open) return;
    try {
      open(id);
    } catch (...) {
      log().exception("opening the window on a card failed");
    }
  }
};

CardNotices::CardNotices(boost::asio::any_io_executor workers, std::function<OpenCard()> open_card,
                         Clock clock, Start start)
    : workers_(std::move(workers)),
      clock_(clock ? std::move(clock) : Clock(unix_now)),
      st_(std::make_shared<State>()) {
  st_->open_card = std::move(open_card);
  st_->start = std::move(start);
}

CardNotices::~CardNotices() = default;

void CardNotices::card_opened(const UserScope& who, const Incident& card) {
  if (!who.store) return;
  const double now = clock_();
  const Settings settings = who.store->get_settings();
  const std::vector<Rule> rules = who.store->list_rules();
  const std::vector<Mute> mutes = who.store->active_mutes(now);
  // The order matters: `first_for` marks the card as notified, so it runs only for a wanted card.
  // One refused now can still get its notice later.
  if (!wants_notice(card, settings, rules, mutes, now) || !st_->first_for(card.id)) return;
  const bool window = st_->open_card && st_->open_card();
  // The job holds its own notice, since `card` is a reference that may end with this call.
  boost::asio::post(workers_, [st = st_, notice = card_notice(card, window)] { st->show(notice); });
}

}  // namespace vexmoor::app
