// Desktop notifications on Linux: org.freedesktop.Notifications on the
// session bus, through libdbus-1 loaded at run time, so that a board
// serving without a desktop maps nothing of it and starts where the library
// or the bus is missing. One thread owns the connection: it sends the
// queued notices and hears the server's ActionInvoked and NotificationClosed
// signals.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "vexmoor/platform/dropped.hpp"
#include "vexmoor/platform/notify.hpp"

namespace vexmoor::platform {

namespace {

// The few libdbus declarations used, as the library defines them. The two
// structures are the caller's storage: larger than the library's own is
// safe, and only the error's first two members are read.
struct DBusConnection;
struct DBusMessage;
struct DBusError {
  const char* name;
  const char* message;
  alignas(void*) unsigned char rest[48];
};
struct DBusMessageIter {
  alignas(void*) unsigned char storage[128];
};
using dbus_bool_t = std::uint32_t;
// These are D-Bus signature characters, passed as int; T_INVALID ends the variable argument list
// of get_args.
constexpr int T_INVALID = 0, T_BYTE = 'y', T_INT32 = 'i', T_UINT32 = 'u', T_STRING = 's',
              T_ARRAY = 'a', T_VARIANT = 'v', T_DICT_ENTRY = 'e';

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
// A server that does not answer holds the notifier's thread this long for each notice, and with it
// the rest of the queue and the destructor's join.
constexpr int CALL_TIMEOUT_MS = 5000;
// The longest wait for incoming data, and so about how late an idle thread notices a queued notice
// or a stop.
constexpr int POLL_MS = 200;
constexpr const char* CLOSED = "the session bus closed the connection";
// Remembered notices (for their action) at most; the oldest go first.
constexpr std::size_t KEPT = 256;

struct Lib {
  void (*error_init)(DBusError*);
  void (*error_free)(DBusError*);
  dbus_bool_t (*threads_init_default)();
  DBusConnection* (*connection_open_private)(const char*, DBusError*);
  dbus_bool_t (*bus_register)(DBusConnection*, DBusError*);
  void (*set_exit_on_disconnect)(DBusConnection*, dbus_bool_t);
  void (*connection_close)(DBusConnection*);
  void (*connection_unref)(DBusConnection*);
  void (*bus_add_match)(DBusConnection*, const char*, DBusError*);
  DBusMessage* (*new_method_call)(const char*, const char*, const char*, const char*);
  void (*iter_init_append)(DBusMessage*, DBusMessageIter*);
  dbus_bool_t (*iter_append_basic)(DBusMessageIter*, int, const void*);
  dbus_bool_t (*iter_open_container)(DBusMessageIter*, int, const char*, DBusMessageIter*);
  dbus_bool_t (*iter_close_container)(DBusMessageIter*, DBusMessageIter*);
  DBusMessage* (*send_with_reply_and_block)(DBusConnection*, DBusMessage*, int, DBusError*);
  dbus_bool_t (*get_args)(DBusMessage*, DBusError*, int, ...);
  void (*message_unref)(DBusMessage*);
  dbus_bool_t (*read_write)(DBusConnection*, int);
  DBusMessage* (*pop_message)(DBusConnection*);
  dbus_bool_t (*is_signal)(DBusMessage*, const char*, const char*);
};

// Loaded once; never closed (the connection's thread may outlive a caller).
const Lib* load_lib(std::string& why) {
  // The first call's outcome is kept for the process's life, a failure included: a library
  // installed later is not seen until a restart.
  static Lib lib;
  static const Lib* loaded = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      failure = "the D-Bus library (libdbus-1.so.3) is not installed";
      return;
    }
    bool ok = true;
    // `fn` is the member itself, so each symbol is cast to that member's own pointer type. One
    // absent symbol leaves `ok` false for good, and the table is then never handed out.
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      ok = ok && fn;
    };
    get(lib.error_init, "dbus_error_init");
    get(lib.error_free, "dbus_error_free");
    get(lib.threads_init_default, "dbus_threads_init_default");
    get(lib.connection_open_private, "dbus_connection_open_private");
    get(lib.bus_register, "dbus_bus_register");
    get(lib.set_exit_on_disconnect, "dbus_connection_set_exit_on_disconnect");
    get(lib.connection_close, "dbus_connection_close");
    get(lib.connection_unref, "dbus_connection_unref");
    get(lib.bus_add_match, "dbus_bus_add_match");
    get(lib.new_method_call, "dbus_message_new_method_call");
    get(lib.iter_init_append, "dbus_message_iter_init_append");
    get(lib.iter_append_basic, "dbus_message_iter_append_basic");
    get(lib.iter_open_container, "dbus_message_iter_open_container");
    get(lib.iter_close_container, "dbus_message_iter_close_container");
    get(lib.send_with_reply_and_block, "dbus_connection_send_with_reply_and_block");
    get(lib.get_args, "dbus_message_get_args");
    get(lib.message_unref, "dbus_message_unref");
    get(lib.read_write, "dbus_connection_read_write");
    get(lib.pop_message, "dbus_connection_pop_message");
    get(lib.is_signal, "dbus_message_is_signal");
    if (!ok) {
      failure = "the D-Bus library (libdbus-1.so.3) lacks a function it should have";
      return;
    }
    // The connection is opened on the caller's thread and then used on the notifier's, so libdbus
    // needs its locks set up before anything else is called.
    lib.threads_init_default();
    loaded = &lib;
  });
  why = failure;
  return loaded;
}

// The session bus's address: the environment's, else the per-user bus of
// systemd; never an autolaunched one (that would start a bus of its own).
std::string session_address(std::string& why) {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    std::filesystem::path bus = std::filesystem::path(run) / "bus";
    // With XDG_RUNTIME_DIR set to /run/user/1000 this gives unix:path=/run/user/1000/bus.
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  why = "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  return {};
}

// The text is copied before the error is freed, since the error owns its strings. The fallback
// serves when a call failed without setting the error.
std::string error_text(const Lib& lib, DBusError& err, const char* fallback) {
  std::string s = err.message ? err.message : (err.name ? err.name : fallback);
  lib.error_free(&err);
  return s;
}

// Servers that take the body as markup would read "<" and "&" in it.
std::string escape_markup(const std::string& text) {
  // A single pass over the input, so the ampersands written by a replacement are not escaped
  // again.
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// show() only queues; one thread sends, listens and, once the constructor is done, is alone in
// using the connection until it is joined. `mu_` guards `queue_` and `keys_`, and is not held
// during a bus call or a callback.
class BusNotifier final : public Notifier {
 public:
  BusNotifier(const Lib& lib, DBusConnection* conn, std::string app_name, NotifierEvents events)
      : lib_(lib), conn_(conn), app_name_(std::move(app_name)), events_(std::move(events)) {
    // Started in the body, when all members are set up, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread must have ended before the connection is closed under it, and libdbus wants a
  // private connection closed before its last reference goes. Not to be run from a callback on the
  // notifier's own thread, which cannot join itself.
  ~BusNotifier() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    lib_.connection_close(conn_);
    lib_.connection_unref(conn_);
  }

  void show(const Notice& notice) override {
    // Once the connection is lost, `failed` is called here on the caller's thread and nothing is
    // queued.
    if (gone_) return fail(CLOSED);
    std::lock_guard lock(mu_);
    queue_.push_back(notice);
  }

 private:
  // Each round empties the queue, waits up to POLL_MS for the bus, then handles the messages that
  // came in. `stop_` is looked at only between rounds.
  void run() {
    while (!stop_) {
      for (;;) {
        Notice next;
        {
          std::lock_guard lock(mu_);
          // The lock ends with this block, before send(), so show() does not wait while the server
          // takes its time.
          if (queue_.empty()) break;
          next = std::move(queue_.front());
          queue_.pop_front();
        }
        send(next);
      }
      // Returns false once the connection is closed. `gone_` is set before the report, so a show()
      // made from that callback is refused instead of queued for a thread that is ending.
      if (!lib_.read_write(conn_, POLL_MS)) {
        gone_ = true;
        fail(CLOSED);
        return;
      }
      // One read can bring several messages, and signals that arrive while send() waits for its
      // reply are queued here too. A popped message belongs to the caller, hence the unref.
      while (DBusMessage* m = lib_.pop_message(conn_)) {
        hear(m);
        lib_.message_unref(m);
      }
    }
  }

  // The callbacks run on this thread, which nothing may unwind.
  void fail(const std::string& why) {
    if (!events_.failed) return;
    try {
      events_.failed(why);
    } catch (...) {
      report_dropped("notify: reporting a notice that failed failed");
    }
  }

  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout) -> id.
  void send(const Notice& n) {
    // The server's bus name and its interface are the same string, so SERVICE is given twice.
    DBusMessage* call = lib_.new_method_call(SERVICE, PATH, SERVICE, "Notify");
    if (!call) return fail("out of memory for a notification");
    DBusMessageIter args, list, dict, entry, value;
    lib_.iter_init_append(call, &args);
    const std::string body = escape_markup(n.body);
    // Appending takes the address of the value, for a string the address of a char pointer, so
    // each argument needs a named variable.
    const char* app = app_name_.c_str();
    const char* icon = "";
    const char* title = n.title.c_str();
    const char* text = body.c_str();
    // 0 asks for a new notice instead of replacing one; the -1 below leaves the display time to
    // the server.
    const std::uint32_t replaces = 0;
    const std::int32_t expire = -1;
    lib_.iter_append_basic(&args, T_STRING, &app);
    lib_.iter_append_basic(&args, T_UINT32, &replaces);
    lib_.iter_append_basic(&args, T_STRING, &icon);
    lib_.iter_append_basic(&args, T_STRING, &title);
    lib_.iter_append_basic(&args, T_STRING, &text);
    // The array is written even when there is no action, because the method's signature,
    // susssasa{sv}i, is fixed. While a container is open, only its own iterator may be appended
    // to.
    lib_.iter_open_container(&args, T_ARRAY, "s", &list);
    if (!n.action_label.empty()) {
      // "default" is what a click on the notice itself invokes.
      const char* id = "default";
      const char* label = n.action_label.c_str();
      lib_.iter_append_basic(&list, T_STRING, &id);
      lib_.iter_append_basic(&list, T_STRING, &label);
    }
    lib_.iter_close_container(&args, &list);
    lib_.iter_open_container(&args, T_ARRAY, "{sv}", &dict);
    {
      lib_.iter_open_container(&dict, T_DICT_ENTRY, nullptr, &entry);
      const char* k = "urgency";
      // The urgency hint must be a byte: 2 is critical, 1 is normal.
      const unsigned char level = n.urgent ? 2 : 1;
      lib_.iter_append_basic(&entry, T_STRING, &k);
      lib_.iter_open_container(&entry, T_VARIANT, "y", &value);
      lib_.iter_append_basic(&value, T_BYTE, &level);
      lib_.iter_close_container(&entry, &value);
      lib_.iter_close_container(&dict, &entry);
    }
    {
      lib_.iter_open_container(&dict, T_DICT_ENTRY, nullptr, &entry);
      // Names the program's desktop file without its suffix, from which a server can take the name
      // and icon.
      const char* k = "desktop-entry";
      const char* v = "vexmoor";
      lib_.iter_append_basic(&entry, T_STRING, &k);
      lib_.iter_open_container(&entry, T_VARIANT, "s", &value);
      lib_.iter_append_basic(&value, T_STRING, &v);
      lib_.iter_close_container(&entry, &value);
      lib_.iter_close_container(&dict, &entry);
    }
    lib_.iter_close_container(&args, &dict);
    lib_.iter_append_basic(&args, T_INT32, &expire);

    DBusError err;
    lib_.error_init(&err);
    DBusMessage* reply = lib_.send_with_reply_and_block(conn_, call, CALL_TIMEOUT_MS, &err);
    // Sending does not take over our reference, so it is dropped here for both outcomes.
    lib_.message_unref(call);
    if (!reply) return fail("the notification server did not take it: " +
                            error_text(lib_, err, "no answer"));
    std::uint32_t id = 0;
    bool got = lib_.get_args(reply, &err, T_UINT32, &id, T_INVALID);
    lib_.message_unref(reply);
    if (!got) return fail("the notification server answered oddly: " +
                          error_text(lib_, err, "no id"));
    // A notice without an action cannot be opened by a click, so its id need not be remembered.
    if (n.action_label.empty()) return;
    std::lock_guard lock(mu_);
    // The id is known only from the reply. A click cannot be handled before it is stored, because
    // hear() runs on this same thread.
    keys_[id] = n.key;
    // The map is ordered by id, so with ids handed out in rising order the first entry is the
    // oldest; the 257th entry pushes it out.
    if (keys_.size() > KEPT) keys_.erase(keys_.begin());
  }

  void hear(DBusMessage* m) {
    DBusError err;
    lib_.error_init(&err);
    if (lib_.is_signal(m, SERVICE, "ActionInvoked")) {
      std::uint32_t id = 0;
      const char* action = nullptr;
      // `action` points into the message. Its value is not looked at, since "default" is the only
      // action send() offers.
      if (!lib_.get_args(m, &err, T_UINT32, &id, T_STRING, &action, T_INVALID)) {
        lib_.error_free(&err);
        return;
      }
      std::string key;
      {
        std::lock_guard lock(mu_);
        auto it = keys_.find(id);
        if (it == keys_.end()) return;  // another program's notice
        // Copied so that the callback runs without the lock: `opened` may call show(), which takes
        // the same mutex. The entry stays until the notice is closed.
        key = it->second;
      }
      if (!events_.opened) return;
      try {
        events_.opened(key);
      } catch (...) {
        report_dropped("notify: opening a notice's card failed");
      }
    } else if (lib_.is_signal(m, SERVICE, "NotificationClosed")) {
      std::uint32_t id = 0, reason = 0;
      if (!lib_.get_args(m, &err, T_UINT32, &id, T_UINT32, &reason, T_INVALID)) {
        lib_.error_free(&err);
        return;
      }
      std::lock_guard lock(mu_);
      // Closings of other programs' notices arrive as well; erasing an unknown id does nothing.
      keys_.erase(id);
    }
  }

  // Refers to the static table in load_lib(), which outlives every notifier.
  const Lib& lib_;
  DBusConnection* conn_;
  std::string app_name_;
  NotifierEvents events_;
  std::mutex mu_;
  std::deque<Notice> queue_;
  std::map<std::uint32_t, std::string> keys_;  // notice id -> key, ascending ids
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};  // the bus closed the connection
  std::thread thread_;
};

}  // namespace

// Gives a running notifier, or null with the reason in `why` when that is not null. Each failure
// after the connection is opened must close and release it, as no notifier owns it yet.
std::unique_ptr<Notifier> start_notifier(const std::string& app_name, NotifierEvents events,
                                         std::string* why) {
  std::string reason;
  auto refuse = [&](std::string r) -> std::unique_ptr<Notifier> {
    if (why) *why = std::move(r);
    return nullptr;
  };
  const Lib* lib = load_lib(reason);
  if (!lib) return refuse(reason);
  std::string address = session_address(reason);
  if (address.empty()) return refuse(reason);
  DBusError err;
  lib->error_init(&err);
  // A private connection, because the destructor closes it and a shared one may not be closed by
  // one of its users.
  DBusConnection* conn = lib->connection_open_private(address.c_str(), &err);
  if (!conn) return refuse("cannot reach the session bus: " + error_text(*lib, err, address.c_str()));
  // Keeps libdbus from ending the process when the bus goes away; run() reports the loss instead.
  lib->set_exit_on_disconnect(conn, 0);
  // The bus takes no other traffic from a connection until it is registered, so this comes before
  // the match rules.
  if (!lib->bus_register(conn, &err)) {
    reason = "the session bus refused this program: " + error_text(*lib, err, "no reason");
    lib->connection_close(conn);
    lib->connection_unref(conn);
    return refuse(reason);
  }
  // The bus delivers broadcast signals only to connections that asked for them; without these
  // rules hear() would get no clicks or closings.
  for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
    std::string rule = std::string("type='signal',interface='") + SERVICE + "',path='" + PATH +
                       "',member='" + member + "'";
    lib->bus_add_match(conn, rule.c_str(), &err);
    // Adding a rule returns nothing. Given an error to fill, it waits for the bus's answer, and a
    // set name means refusal.
    if (err.name) {
      reason = "the session bus refused to pass on the notification server's answers: " +
               error_text(*lib, err, "no reason");
      lib->connection_close(conn);
      lib->connection_unref(conn);
      return refuse(reason);
    }
  }
  // From here the notifier owns the connection.
  return std::make_unique<BusNotifier>(*lib, conn, app_name, std::move(events));
}

}  // namespace vexmoor::platform
