/*
 * Starts a private D-Bus daemon and plays the desktop's side of tray icons and notifications on
 * it, along with a client that reads and clicks what an application puts there. The bus must run
 * first, as its address is what the two services and the client connect to. Each service runs a
 * GLib loop on its own thread; its constructor returns once the object is exported and the name
 * owned, and its destructor quits the loop and joins. Bus callbacks fill lists under a mutex on
 * that thread and signal a condition variable, while tests wait on it and read copies. The client
 * needs no loop, since its calls block the calling thread.
 */
#include "support/sni_host.hpp"

#include <gio/gio.h>

#include <fstream>
#include <future>
#include <stdexcept>

namespace vexmoor::testing {

namespace fs = std::filesystem;

namespace {

// Used both as the bus name and as the interface name in signals and property reads, so the two
// must stay equal.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
// Bounds each blocking method call, both RequestName and the client's calls.
constexpr int CALL_TIMEOUT_MS = 5000;

// GDBus checks incoming calls against this description and rejects undeclared methods and wrong
// argument types before the handlers run. The handlers' format strings therefore have to match the
// signatures given here.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Takes ownership of `err`: the message is copied before the error is freed, so the pointer must
// not be used afterwards. Null gives a fixed text.
std::string take_error(GError* err) {
  std::string s = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

// Opens a connection of its own instead of sharing the process-wide one, so closing it affects no
// other user. The message-bus flag makes GDBus register with the daemon and get a unique name such
// as ":1.7". The caller owns the returned reference.
GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) throw std::runtime_error("cannot connect to the private bus: " + take_error(err));
  // A lost bus must not take the test process down with it.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// One string for an item, used in the property and in both item signals so that listeners can
// match them: ":1.7" with "/org/x/Item" gives ":1.7/org/x/Item".
std::string item_key(const SniItem& i) { return i.service + i.path; }

// Exports the XML's first interface at `path`; throws when it cannot.
guint export_object(GDBusConnection* bus, const char* xml, const char* path,
                    const GDBusInterfaceVTable* vtable, gpointer self) {
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &err);
  if (!info) throw std::runtime_error(std::string(path) + " interface: " + take_error(err));
  // Calls are delivered in the main context that is the thread's default at this moment, so this
  // has to run on the service thread after open_service. `self` is kept as a bare pointer and must
  // outlive the registration. An id of 0 means failure.
  guint object = g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, self,
                                                   nullptr, &err);
  // The registration holds its own reference to the interface description, so the parsed tree can
  // go on success and failure alike.
  g_dbus_node_info_unref(info);
  if (!object) throw std::runtime_error(std::string(path) + " object: " + take_error(err));
  return object;
}

// Owns `name` on the bus; throws when someone else has it.
void own_name(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  // DO_NOT_QUEUE: 1 is "primary owner"; anything else means someone has it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &err);
  if (!reply) throw std::runtime_error("RequestName: " + take_error(err));
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  // A second service on the same bus gets 3, "already exists", instead of being queued, and fails
  // here at once.
  if (code != 1) throw std::runtime_error(std::string(name) + " is taken on this bus");
}

// Runs `run(ready)` on `thread` and waits until it serves; its failure is
// thrown here.
template <class F>
void start_service(std::thread& thread, F run) {
  // Shared by both threads: the caller may wake and return while set_value is still finishing, and
  // the thread's own copy keeps the promise alive until then.
  auto ready = std::make_shared<std::promise<std::string>>();
  auto started = ready->get_future();
  thread = std::thread([run, ready] { run(ready); });
  // An empty string means the service is up; other text is the reason it is not. The wait has no
  // time limit, so `run` must set the promise on every path.
  std::string failure = started.get();
  if (!failure.empty()) {
    // The throw leaves the owner's constructor, so its destructor will not run. A std::thread
    // destroyed while still joinable would terminate the process.
    thread.join();
    throw std::runtime_error(failure);
  }
}

// A service thread's own main context and loop.
void open_service(GMainContext*& context, GMainLoop*& loop) {
  context = g_main_context_new();
  // Has to come before the connection is used: objects and signal subscriptions registered on this
  // thread then deliver to this context, the one the service's loop runs, and not to the global
  // default.
  g_main_context_push_thread_default(context);
  loop = g_main_loop_new(context, FALSE);
}

// Ends a service thread's loop: the connection closed, pending callbacks
// run, the context let go.
void close_service(GDBusConnection*& bus, GMainContext* context, GMainLoop* loop) {
  // Null when connecting failed; the rest of the clean-up is still needed then.
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }
  // Let pending callbacks holding references finish before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // Must run on the thread that called open_service, since the thread-default stack is per thread.
  // The caller's context and loop pointers are stale afterwards, which is why the destructors use
  // them only before joining.
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Queues the quit on the service's context instead of calling it directly from the test thread.
// The constructor may return just before g_main_loop_run starts, and a direct quit in that gap
// would be lost and leave join waiting forever. A queued one runs only once the loop is turning.
void quit_loop(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
}

}  // namespace

// ------------------------------------------------------------------ bus

PrivateBus::PrivateBus(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path config = dir / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it. The socket lives inside `dir`, whose path must be short enough for
  // a Unix socket address. The policy lets any client own any name, which the services need to
  // claim theirs.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir / "bus").string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // Without forking, the daemon stays the direct child, so the destructor's signal reaches it. It
  // prints its address on standard output, which is how the constructor learns that it is
  // listening.
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"});
  if (!daemon_->wait_for_output("\n", 10))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  // Keeps the first line only: "unix:path=/t/bus,guid=ab" followed by a newline loses the newline
  // and whatever follows. The wait above ensures there is a newline to find.
  address_ = daemon_->out();
  address_.erase(address_.find('\n'));
}

// A daemon that has already exited is not signalled. Otherwise it is asked to end and given a
// limited time to do so.
PrivateBus::~PrivateBus() {
  if (daemon_ && daemon_->running()) {
    daemon_->signal(SIGTERM);
    daemon_->wait(5);
  }
}

// ------------------------------------------------------------------ watcher

struct SniWatcherCalls {
  // GDBus takes plain function pointers, so the watcher comes back through `self`. Runs on the
  // service thread, inside the loop.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* name, GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    if (g_strcmp0(name, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // Recorded before the reply goes out, so an item that has its answer is already listed.
      // `arg` points into `params`, and add makes its own copy.
      w->add(sender ? sender : "", arg ? arg : "");
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (g_strcmp0(name, "RegisterStatusNotifierHost") == 0) {
      // Hosts are acknowledged and announced but not stored; the property below reports a host
      // whether or not one has registered.
      g_dbus_method_invocation_return_value(inv, nullptr);
      g_dbus_connection_emit_signal(w->bus_, nullptr, WATCHER_PATH, WATCHER_NAME,
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", name);
    }
  }
  // The returned value is handed over to GDBus. Null must come with `error` set, which becomes the
  // error reply.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      // Naming the type up front lets an empty list still build a valid "as" value.
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const SniItem& i : w->items()) g_variant_builder_add(&b, "s", item_key(i).c_str());
      return g_variant_builder_end(&b);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
  // The subscription has no name filter, so this sees each ownership change on the bus, including
  // names that never registered an item.
  static void name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* params, gpointer self) {
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name has left the bus. (":1.7", ":1.7", "") drops the items of
    // ":1.7", while ("org.x", "", ":1.7") is a name being taken and is ignored, as is a handover
    // between two owners.
    if (new_owner && *new_owner == '\0') static_cast<SniWatcher*>(self)->owner_gone(name);
  }
};

SniWatcher::SniWatcher(const std::string& bus_address) {
  start_service(thread_, [this, bus_address](auto ready) { run(bus_address, ready); });
}

// Body of the service thread, which creates, uses and closes the connection. Failures from the
// set-up steps are carried out as text, because an exception leaving a thread function would
// terminate the process.
void SniWatcher::run(std::string address, std::shared_ptr<std::promise<std::string>> ready) {
  open_service(context_, loop_);
  std::string failure;
  guint object = 0, subscription = 0;
  try {
    bus_ = connect(address);
    static const GDBusInterfaceVTable vtable = {&SniWatcherCalls::method, &SniWatcherCalls::property,
                                                nullptr, {}};
    object = export_object(bus_, WATCHER_XML, WATCHER_PATH, &vtable, this);
    subscription = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &SniWatcherCalls::name_owner_changed, this, nullptr);
    // Taken last, so that an application which sees the name appear finds the object already
    // answering and departures already being watched.
    own_name(bus_, WATCHER_NAME);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    // Releases the constructor before the loop runs; calls arriving in between wait in the
    // context.
    ready->set_value("");
    g_main_loop_run(loop_);
  }
  // Either id may be 0 if set-up stopped early. Both callbacks carry `this`, so they are withdrawn
  // before the connection closes.
  if (bus_) {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (object) g_dbus_connection_unregister_object(bus_, object);
  }
  close_service(bus_, context_, loop_);
  if (!failure.empty()) ready->set_value(failure);
}

// The loop ends only when asked, so the quit must precede the join. The members the callbacks use
// are destroyed after the thread is gone.
SniWatcher::~SniWatcher() {
  quit_loop(context_, loop_);
  thread_.join();
}

// From sender ":1.7", "/org/x/Item" becomes service ":1.7" with that path, while "org.kde.Item-1"
// becomes that service with "/StatusNotifierItem".
void SniWatcher::add(const std::string& sender, const std::string& arg) {
  // Ayatana registers its object path (the sender owns it); KDE's items
  // register a bus name that serves /StatusNotifierItem.
  SniItem item = !arg.empty() && arg[0] == '/' ? SniItem{sender, arg} : SniItem{arg, "/StatusNotifierItem"};
  {
    std::lock_guard lock(mu_);
    // Counted before the duplicate check, so an item that registers twice gives 2 registrations
    // but one entry, one wake-up and one signal.
    ++registrations_;
    for (const SniItem& i : items_)
      if (i == item) return;
    items_.push_back(item);
  }
  changed_.notify_all();
  g_dbus_connection_emit_signal(bus_, nullptr, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                g_variant_new("(s)", item_key(item).c_str()), nullptr);
}

// Matches the service as stored, a unique name or a well-known one; the bus reports both as gone
// when their connection drops. Removed items are collected first so that the signals go out
// without the lock held.
void SniWatcher::owner_gone(const std::string& name) {
  std::vector<SniItem> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->service == name) {
        gone.push_back(*it);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Names that own no item end here, without waking waiters.
  if (gone.empty()) return;
  changed_.notify_all();
  for (const SniItem& i : gone)
    g_dbus_connection_emit_signal(bus_, nullptr, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemUnregistered",
                                  g_variant_new("(s)", item_key(i).c_str()), nullptr);
}

std::vector<SniItem> SniWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

int SniWatcher::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

// Returns at once if an item is already there, and gives the earliest one still registered.
// Nullopt means the limit passed.
std::optional<SniItem> SniWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// Also true at once when nothing has registered yet, so a test of removal has to wait for the item
// first.
bool SniWatcher::wait_until_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return items_.empty(); });
}

// ------------------------------------------------------------------ client

BusClient::BusClient(const std::string& bus_address) : bus_(connect(bus_address)) {}

BusClient::~BusClient() {
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

namespace {

// The reply, or null with the error kept.
GVariant* call(GDBusConnection* bus, std::string* error, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* params, const char* reply_type) {
  // `params` is consumed by the call, and the caller must unref the reply. A reply of another type
  // than `reply_type` counts as a failure; null accepts any. The error is written only on failure,
  // so an older message survives later successes.
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &err);
  if (!reply) *error = std::string(method) + ": " + take_error(err);
  return reply;
}

GVariant* get_property(GDBusConnection* bus, std::string* error, const std::string& dest,
                       const std::string& path, const char* iface, const std::string& name) {
  GVariant* reply = call(bus, error, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name.c_str()), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // `value` holds its own reference, so it outlives the reply; the caller has to unref it.
  g_variant_unref(reply);
  return value;
}

}  // namespace

std::optional<std::string> BusClient::item_property(const SniItem& item, const std::string& name) {
  GVariant* v = get_property(bus_, &last_error, item.service, item.path, ITEM_IFACE, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // Strings and object paths are read the same way. Any other type gives nullopt and a message: a
  // boolean property "X" leaves "X has type b".
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  else
    last_error = name + " has type " + g_variant_get_type_string(v);
  g_variant_unref(v);
  return out;
}

std::vector<std::string> BusClient::registered_items_property() {
  std::vector<std::string> out;
  GVariant* v = get_property(bus_, &last_error, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                             "RegisteredStatusNotifierItems");
  // A failed read and an empty list both return an empty vector.
  if (!v) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  // Points into `v`, so each string is copied into `out` before `v` is released.
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  g_variant_unref(v);
  return out;
}

std::vector<MenuEntry> BusClient::menu(const std::string& service, const std::string& menu_path) {
  std::vector<MenuEntry> out;
  // A panel announces the menu before it reads it; a reply of either kind is fine.
  if (GVariant* r = call(bus_, &last_error, service, menu_path, MENU_IFACE, "AboutToShow",
                         g_variant_new("(i)", 0), nullptr))
    g_variant_unref(r);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  // Asks for the root, id 0, to a depth of 1, so direct entries come back without the contents of
  // their submenus. The empty name list requests all properties, and building the arguments uses
  // up the builder.
  GVariant* reply = call(bus_, &last_error, service, menu_path, MENU_IFACE, "GetLayout",
                         g_variant_new("(iias)", 0, 1, &names), "(u(ia{sv}av))");
  if (!reply) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // Index 2 of (id, properties, children) is the array of children, each boxed in a variant that
  // has to be opened before its fields can be read.
  GVariant* children = g_variant_get_child_value(root, 2);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&it))) {
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &sub);
    // Looks properties up by name, since a menu may leave out those at their default. An absent
    // type becomes "standard"; an absent label, visible or enabled leaves the entry's initial
    // value. A property of the wrong type counts as absent.
    GVariantDict d;
    g_variant_dict_init(&d, props);
    const gchar* s = nullptr;
    if (g_variant_dict_lookup(&d, "label", "&s", &s)) e.label = s;
    e.type = g_variant_dict_lookup(&d, "type", "&s", &s) ? s : "standard";
    gboolean b = TRUE;
    if (g_variant_dict_lookup(&d, "visible", "b", &b)) e.visible = b;
    if (g_variant_dict_lookup(&d, "enabled", "b", &b)) e.enabled = b;
    // The dictionary lives on the stack but holds references of its own. The borrowed strings have
    // been copied into the entry by now.
    g_variant_dict_clear(&d);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// True means the menu's owner answered the event, not that the action behind it has finished.
bool BusClient::click(const std::string& service, const std::string& menu_path, int id) {
  // Microseconds to whole seconds: 1700000000000000 becomes 1700000000, which fits the event's
  // 32-bit timestamp.
  auto now = static_cast<guint32>(g_get_real_time() / 1000000);
  GVariant* r = call(bus_, &last_error, service, menu_path, MENU_IFACE, "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), now), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The arguments are a screen position, sent as 0, 0, so `method` must be one that takes two
// integers, such as Activate.
bool BusClient::activate(const SniItem& item, const std::string& method) {
  GVariant* r = call(bus_, &last_error, item.service, item.path, ITEM_IFACE, method.c_str(),
                     g_variant_new("(ii)", 0, 0), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// ------------------------------------------------------------------ notifications

namespace {

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

constexpr const char* NOTIFY_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

// Handles the calls on the service thread, with the server passed as `self`.
struct NotifyServerCalls {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    if (g_strcmp0(name, "Notify") == 0) {
      NotifyCall c;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 expire = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The strings are borrowed from `params` and copied below; the two iterators are allocated
      // and must be freed. The replaced id and the expiry are read but not kept, so a replacing
      // notification is recorded as a new call.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &expire);
      c.app_name = app;
      c.summary = summary;
      c.body = body;
      const gchar* a = nullptr;
      while (g_variant_iter_loop(actions, "&s", &a)) c.actions.emplace_back(a);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      // Each turn of the loop releases the previous value, so the body must neither unref it nor
      // break out early.
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // Hints are kept as GVariant text without type prefixes: a byte 2 reads "0x02", and a
        // string keeps its quotes, as in 'im'.
        gchar* printed = g_variant_print(value, FALSE);
        c.hints[key] = printed;
        g_free(printed);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", server->record(std::move(c))));
    } else if (g_strcmp0(name, "GetCapabilities") == 0) {
      const gchar* caps[] = {"actions", "body"};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(name, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "stand-in", "vexmoor tests", "1", "1.2"));
    } else if (g_strcmp0(name, "CloseNotification") == 0) {
      // Acknowledged only; the notification stays in the recorded calls.
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", name);
    }
  }
};

NotificationServer::NotificationServer(const std::string& bus_address) {
  start_service(thread_, [this, bus_address](auto ready) { run(bus_address, ready); });
}

void NotificationServer::run(std::string address, std::shared_ptr<std::promise<std::string>> ready) {
  open_service(context_, loop_);
  std::string failure;
  guint object = 0;
  try {
    bus_ = connect(address);
    // No property handler, as the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {&NotifyServerCalls::method, nullptr, nullptr, {}};
    object = export_object(bus_, NOTIFY_XML, NOTIFY_PATH, &vtable, this);
    // Last again, so the object answers by the time the name can be seen.
    own_name(bus_, NOTIFY_NAME);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    ready->set_value("");
    g_main_loop_run(loop_);
  }
  if (bus_ && object) g_dbus_connection_unregister_object(bus_, object);
  close_service(bus_, context_, loop_);
  if (!failure.empty()) ready->set_value(failure);
}

NotificationServer::~NotificationServer() {
  quit_loop(context_, loop_);
  thread_.join();
}

// Ids follow the position in the list: the first call gets 1 and is found at index 0. Calls are
// never removed, so ids do not repeat, and 0, which means "replaces nothing" in a Notify request,
// is not handed out.
std::uint32_t NotificationServer::record(NotifyCall call) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = static_cast<std::uint32_t>(calls_.size() + 1);
    call.id = id;
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
  return id;
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// `count` is the total since the server started, not the number of new calls: after two have been
// seen, waiting for one more takes 3.
bool NotificationServer::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

// Called from the test's thread, which GDBus connections allow. The id is not checked against the
// recorded calls, so an unknown one is sent as well.
void NotificationServer::invoke(std::uint32_t id, const std::string& action) {
  // Broadcast, as a desktop's server sends it.
  g_dbus_connection_emit_signal(bus_, nullptr, NOTIFY_PATH, NOTIFY_NAME, "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
}

}  // namespace vexmoor::testing
