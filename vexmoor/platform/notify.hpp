// The desktop notification facility: a short notice that the desktop shows
// while the board's window is closed, with one action that brings the
// board back (Linux: the freedesktop notification server on the session
// bus; Windows: a balloon from the tray icon, which Windows 10 and 11 show
// as a toast).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexmoor::platform {

struct Notice {
  std::string title;
  std::string body;  // plain text
  // Handed back to `NotifierEvents::opened` when the user chooses the action.
  std::string key;
  // The action's label; empty: the notice offers none.
  std::string action_label;
  bool urgent = false;  // shown as critical where the desktop has levels
};

struct NotifierEvents {
  // The user clicked the notice or chose its action (the facility's own
  // thread).
  std::function<void(const std::string& key)> opened;
  // A notice could not be shown: the reason (any thread).
  std::function<void(const std::string& why)> failed;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notice to the desktop and returns at once; any thread.
  virtual void show(const Notice& notice) = 0;
};

// Connects to the desktop's notifications. None, with `why`, where this
// process has no way to reach them (no session bus, no library).
std::unique_ptr<Notifier> start_notifier(const std::string& app_name, NotifierEvents events,
                                         std::string* why = nullptr);

}  // namespace vexmoor::platform
