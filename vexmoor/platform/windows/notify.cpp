// Desktop notifications on Windows: a balloon from the tray icon
// (Shell_NotifyIcon with NIF_INFO), which Windows 10 and 11 show as a toast;
// a click on it comes back to the tray's window as NIN_BALLOONUSERCLICK.
// Without a tray icon (the board serving without its window) there is
// nowhere to show one.
#include <memory>
#include <mutex>

#include "vexmoor/platform/dropped.hpp"
#include "vexmoor/platform/notify.hpp"
#include "vexmoor/platform/windows/balloon.hpp"

namespace vexmoor::platform {

namespace balloon {

namespace {

std::mutex mu;
HWND tray_window = nullptr;
std::function<void(const std::string&)> on_click;

}  // namespace

void set_tray_window(HWND hwnd) {
  std::lock_guard lock(mu);
  tray_window = hwnd;
}

void clear_tray_window(HWND hwnd) {
  std::lock_guard lock(mu);
  if (tray_window == hwnd) tray_window = nullptr;
}

bool post(const Notice& notice) {
  std::lock_guard lock(mu);
  if (!tray_window) return false;
  auto owned = std::make_unique<Notice>(notice);
  if (!::PostMessageW(tray_window, WM_TRAY_BALLOON, 0, reinterpret_cast<LPARAM>(owned.get())))
    return false;
  owned.release();
  return true;
}

void clicked(const std::string& key) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(mu);
    f = on_click;
  }
  if (!f) return;
  try {
    f(key);
  } catch (...) {
    report_dropped("notify: opening a balloon's card failed (nothing may unwind through the window procedure)");
  }
}

void set_click_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu);
  on_click = std::move(handler);
}

}  // namespace balloon

namespace {

class BalloonNotifier final : public Notifier {
 public:
  explicit BalloonNotifier(NotifierEvents events) : events_(std::move(events)) {
    balloon::set_click_handler(events_.opened);
  }
  ~BalloonNotifier() override { balloon::set_click_handler(nullptr); }

  void show(const Notice& notice) override {
    if (!balloon::post(notice) && events_.failed)
      events_.failed("there is no notification-area icon to show it from");
  }

 private:
  NotifierEvents events_;
};

}  // namespace

std::unique_ptr<Notifier> start_notifier(const std::string&, NotifierEvents events, std::string*) {
  return std::make_unique<BalloonNotifier>(std::move(events));
}

}  // namespace vexmoor::platform
