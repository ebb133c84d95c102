// A private D-Bus session bus and a stand-in indicator host on it, for tests
// of the tray over the real status-notifier protocol: a dbus-daemon of the
// test's own, a StatusNotifierWatcher that records the items registering
// with it, and a client that reads an item's properties and drives its
// menu (com.canonical.dbusmenu) as a panel would; and a stand-in
// notification server (org.freedesktop.Notifications) that records what it
// is sent and invokes actions as a desktop's does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vexmoor::testing {

// dbus-daemon on a socket in `dir`, with a configuration of its own (no
// service activation, everyone may own any name); stopped with the object.
class PrivateBus {
 public:
  // Throws std::runtime_error when the daemon does not come up.
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  bool running() { return daemon_ && daemon_->running(); }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// An item as it registered: the bus name that owns it and its object path.
struct SniItem {
  std::string service;
  std::string path;
  bool operator==(const SniItem&) const = default;
};

// Owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher with a host
// registered, on a thread (and main context) of its own. An item is dropped
// when its owner leaves the bus, as a real watcher does.
class SniWatcher {
 public:
  // Throws std::runtime_error when the name cannot be owned.
  explicit SniWatcher(const std::string& bus_address);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  std::vector<SniItem> items() const;
  // Registrations ever received (items dropped since included).
  int registrations() const;
  // The first registered item, waiting at most `limit`.
  std::optional<SniItem> wait_for_item(std::chrono::milliseconds limit);
  // True once no item is registered, waiting at most `limit`.
  bool wait_until_empty(std::chrono::milliseconds limit);

 private:
  friend struct SniWatcherCalls;
  void run(std::string address, std::shared_ptr<std::promise<std::string>> ready);
  void add(const std::string& sender, const std::string& arg);
  void owner_gone(const std::string& name);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SniItem> items_;
  int registrations_ = 0;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// One entry of an exported menu.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "standard" or "separator"
  bool visible = true;
  bool enabled = true;
};

// A plain client connection to the bus, blocking calls with a time-out.
class BusClient {
 public:
  explicit BusClient(const std::string& bus_address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // An org.kde.StatusNotifierItem property of string or object-path type.
  std::optional<std::string> item_property(const SniItem& item, const std::string& name);
  std::vector<std::string> registered_items_property();
  // The menu's top-level entries (GetLayout of the root).
  std::vector<MenuEntry> menu(const std::string& service, const std::string& menu_path);
  // dbusmenu Event(id, "clicked", 0, now); false when the call failed.
  bool click(const std::string& service, const std::string& menu_path, int id);
  // A method of the item taking (x, y), such as Activate or SecondaryActivate.
  bool activate(const SniItem& item, const std::string& method);

  std::string last_error;

 private:
  GDBusConnection* bus_ = nullptr;
};

// One Notify call as the server received it.
struct NotifyCall {
  std::uint32_t id = 0;  // the id it answered
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;           // key, label, key, label, ...
  std::map<std::string, std::string> hints;   // each value printed as GVariant text
};

// Owns org.freedesktop.Notifications at /org/freedesktop/Notifications on a
// thread (and main context) of its own.
class NotificationServer {
 public:
  // Throws std::runtime_error when the name cannot be owned.
  explicit NotificationServer(const std::string& bus_address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<NotifyCall> calls() const;
  // True once at least `count` calls came, waiting at most `limit`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit);
  // The user chose the action of notice `id`: the ActionInvoked signal.
  void invoke(std::uint32_t id, const std::string& action);

 private:
  friend struct NotifyServerCalls;
  void run(std::string address, std::shared_ptr<std::promise<std::string>> ready);
  std::uint32_t record(NotifyCall call);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<NotifyCall> calls_;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace vexmoor::testing
