// The window (WebKitGTK) and tray (Ayatana AppIndicator) facilities on GTK,
// built as the module the program opens on first use (gui_module.hpp); only
// its entry point is exported. The GTK loop runs on the thread that called
// run_window; work from other threads is posted to it with g_idle_add.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vexmoor/platform/linux/gui_module.hpp"

namespace vexmoor::platform::gtk {

namespace fs = std::filesystem;

namespace {

// Guards both g_ui_thread and g_gtk_ready. It is held only briefly and never while a posted
// function runs.
std::mutex g_ui_mu;
std::thread::id g_ui_thread;  // the thread running the GTK loop
bool g_gtk_ready = false;

// Outside run_window the stored id is empty and matches no thread, so post() then queues instead
// of running at once.
bool on_ui_thread() {
  std::lock_guard lock(g_ui_mu);
  return g_ui_thread == std::this_thread::get_id();
}

// Only success is remembered; after a failure the next call tries the display again.
bool ensure_gtk() {
  std::lock_guard lock(g_ui_mu);
  if (!g_gtk_ready) g_gtk_ready = gtk_init_check(nullptr, nullptr);
  return g_gtk_ready;
}

// Runs `fn` on the GTK thread (at once when already there).
void post(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  // The idle source carries a single pointer, so the function moves to the heap. The destroy
  // callback frees it when the source goes, whether or not it ran.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source makes the function run once only.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the GTK thread and waits (at most 5 s) for its result.
template <class T>
T call(std::function<T()> fn, T fallback) {
  // Waiting here on the GTK thread would block the very loop that has to run the function.
  if (on_ui_thread()) return fn();
  // Shared with the posted function, because after a timeout that function may still run and set a
  // result nobody waits for.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  post([fn = std::move(fn), done] { done->set_value(fn()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
  return result.get();
}

// The window as other threads may use it: each method hands its work to the GTK thread. The
// pointers are tested inside the posted function, not before posting, since the window can be
// destroyed in between. The object itself lives on run_window's stack, so it must not be used
// after that returns.
class BoardWindow final : public Window {
 public:
  GtkWidget* window = nullptr;  // UI thread only; null once destroyed
  WebKitWebView* view = nullptr;
  WindowEvents events;

  void load_url(const std::string& url) override {
    post([this, url] {
      if (view) webkit_web_view_load_uri(view, url.c_str());
    });
  }
  void evaluate_js(const std::string& script) override {
    post([this, script] {
      if (view)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }
  // Empty when the view is gone, has no address yet, or the GTK thread does not answer within the
  // time limit of call().
  std::string current_url() override {
    return call<std::string>(
        [this]() -> std::string {
          const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
          return uri ? uri : "";
        },
        "");
  }
  void show() override {
    post([this] {
      if (!window) return;
      // A window started hidden was only realized, so showing it covers its children too; it is
      // then restored if minimized and brought forward.
      gtk_widget_show_all(window);
      gtk_window_deiconify(GTK_WINDOW(window));
      gtk_window_present(GTK_WINDOW(window));
    });
  }
  void hide() override {
    post([this] {
      if (window) gtk_widget_hide(window);
    });
  }
  bool visible() override {
    return call<bool>([this] { return window && gtk_widget_get_visible(window); }, false);
  }
  // Does not ask events.closing, which only hears close requests from the window itself. The
  // "destroy" signal then reaches on_destroy, which ends the loop.
  void destroy() override {
    post([this] {
      if (window) gtk_widget_destroy(window);
    });
  }
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<BoardWindow*>(data);
  // With no closing handler the window may close. GTK reads FALSE as "go on and destroy" and TRUE
  // as "handled, keep it", hence the inversion below.
  bool allow = !w->events.closing || w->events.closing(*w);
  return allow ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<BoardWindow*>(data);
  // Cleared before the loop ends, so work still queued sees that the widgets are gone.
  w->window = nullptr;
  w->view = nullptr;
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The signal comes several times per load, for example when it starts and when it is committed;
  // the handler is told only at the end.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<BoardWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (w->events.loaded) w->events.loaded(*w, uri ? uri : "");
}

// A popup (such as Google's sign-in window) opens in the board window.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<BoardWindow*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (uri && *uri) {
    if (w->events.new_window) w->events.new_window(uri);
    webkit_web_view_load_uri(view, uri);
  }
  // Null tells WebKit that no new view was made; the address was already loaded into the existing
  // one.
  return nullptr;
}

// GLib calls this from the main loop, not inside the signal handler, so it may use GTK and run
// callbacks freely.
gboolean on_terminate(gpointer data) {
  auto* w = static_cast<BoardWindow*>(data);
  if (w->events.terminate) w->events.terminate();
  else if (w->window) gtk_widget_destroy(w->window);
  // Keeps the source alive, so that run_window still has a valid id to remove and a repeated
  // signal is heard as well.
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool window_facility_available(std::string* why) {
  if (!ensure_gtk()) {
    if (why) *why = "no display to open a window on";
    return false;
  }
  return true;
}


// Blocks the calling thread until the window is destroyed. That thread becomes the GTK thread
// before the window exists, so Window methods called from `created` or from event handlers there
// run at once instead of being queued.
void run_window(const WindowSpec& spec, WindowEvents events,
                const std::function<void(Window&)>& created) {
  if (!ensure_gtk()) throw std::runtime_error("GTK could not open the display");
  {
    std::lock_guard lock(g_ui_mu);
    g_ui_thread = std::this_thread::get_id();
  }
  std::string data = spec.storage_dir.string();
  std::string cache = (spec.storage_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               (spec.storage_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  BoardWindow w;
  w.events = std::move(events);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The context keeps its own reference to the manager, and the view one to the context, so the
  // local ones can go.
  g_object_unref(manager);
  g_object_unref(context);
  if (!spec.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(w.view), spec.user_agent.c_str());
  GdkRGBA bg;
  // A colour that cannot be parsed leaves the view's default background.
  if (gdk_rgba_parse(&bg, spec.background.c_str())) webkit_web_view_set_background_color(w.view, &bg);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // The handlers receive the address of the local `w`, which stays valid because this function
  // does not return before the loop ends.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);

  // Given markup takes precedence over an address; with neither, the view stays blank.
  if (!spec.html.empty()) webkit_web_view_load_html(w.view, spec.html.c_str(), "about:blank");
  else if (!spec.url.empty()) webkit_web_view_load_uri(w.view, spec.url.c_str());
  gtk_widget_show(GTK_WIDGET(w.view));
  // For a hidden start the window is only realized: its native resources exist, but nothing
  // appears until show().
  if (!spec.hidden) gtk_widget_show_all(w.window);
  else gtk_widget_realize(w.window);

  guint term = g_unix_signal_add(SIGTERM, on_terminate, &w);
  guint intr = g_unix_signal_add(SIGINT, on_terminate, &w);
  // Runs before the loop starts, so anything it posts from other threads waits until gtk_main.
  if (created) created(w);
  gtk_main();
  // Both sources point at `w` and would outlive it otherwise.
  g_source_remove(term);
  g_source_remove(intr);
  // Work posted after the end finds no window; run what is queued now.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  std::lock_guard lock(g_ui_mu);
  g_ui_thread = {};
}

// ------------------------------------------------------------------ images

std::optional<Image> load_image_rgba(const fs::path& path) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pb) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  // FALSE means no colour is turned transparent; an image without alpha becomes fully opaque with
  // four bytes per pixel.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  if (!rgba) return std::nullopt;
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  // Rows in a pixbuf may be padded, so the stride can exceed width * 4. Copying row by row drops
  // the padding: for a width of 10, each row gives 40 bytes and row 2 lands at offset 80.
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    std::copy_n(px + static_cast<std::size_t>(y) * stride, img.width * 4,
                img.rgba.begin() + static_cast<std::ptrdiff_t>(y) * img.width * 4);
  g_object_unref(rgba);
  return img;
}

namespace {

// g_bytes_new copies the pixels, so the pixbuf does not depend on `img` staying alive. The image
// must hold width * height * 4 bytes of tightly packed RGBA. The caller releases the result.
GdkPixbuf* to_pixbuf(const Image& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// Stretches to exactly the given size without keeping proportions; both sides must be positive.
// The template flag carries over.
Image scale_image(const Image& image, int width, int height) {
  GdkPixbuf* pb = to_pixbuf(image);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, width, height, GDK_INTERP_HYPER);
  g_object_unref(pb);
  Image out;
  out.width = width;
  out.height = height;
  out.template_image = image.template_image;
  int stride = gdk_pixbuf_get_rowstride(scaled);
  const guchar* px = gdk_pixbuf_read_pixels(scaled);
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    std::copy_n(px + static_cast<std::size_t>(y) * stride, width * 4,
                out.rgba.begin() + static_cast<std::ptrdiff_t>(y) * width * 4);
  g_object_unref(scaled);
  return out;
}

// ------------------------------------------------------------------ tray

namespace {

// AppIndicator shows icons through a StatusNotifierWatcher on the session
// bus; without one the icon would silently go nowhere.
bool indicator_host_running() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  // Asks the bus whether anyone owns the watcher's name, waiting at most 2000 ms. An error or
  // timeout counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  // The session connection is shared within the process; this gives back only our reference.
  g_object_unref(bus);
  return owned;
}

// Gives each menu callback a fixed heap address that the GTK signal can keep as its raw data
// pointer.
struct MenuAction {
  std::function<void()> fn;
};

// Owns the icon's folder and the menu callbacks. The menu items hold raw pointers into `actions`,
// so the object must live as long as the menu can be used.
class IndicatorTray final : public TrayIcon {
 public:
  AppIndicator* indicator = nullptr;
  fs::path icon_dir;
  std::atomic<bool> stopped{false};
  std::vector<std::unique_ptr<MenuAction>> actions;

  void stop() override {
    // The exchange lets just one caller through, even when several threads stop the icon together.
    if (stopped.exchange(true)) return;
    // Copied so that the queued function does not touch this object, which may be gone by the time
    // it runs.
    AppIndicator* ind = indicator;
    post([ind] { app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE); });
    std::error_code ec;
    fs::remove_all(icon_dir, ec);
  }
};

// A new folder only this process writes to: a fixed name under a shared
// temporary folder could be made beforehand by another user (or be a
// symbolic link), and the image would be written through it.
fs::path make_icon_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Prefers the user's runtime folder; an empty variable counts as unset. If the temporary folder
  // cannot be found either, the path stays empty and /tmp is used.
  fs::path parent = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path(ec);
  if (parent.empty()) parent = "/tmp";
  // mkdtemp replaces the six X characters in place and creates the folder for its owner only, so
  // the string afterwards holds the real path.
  std::string tmpl = (parent / "vexmoor-tray-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder for the tray image");
  return tmpl;
}

}  // namespace

// Both checks come first, so a failure there leaves no folder behind. The caller keeps the
// returned object and calls stop() to hide the icon and delete its folder.
std::unique_ptr<TrayIcon> start_tray_icon(const std::string& id, const Image& image,
                                          const std::string& tooltip,
                                          std::vector<TrayMenuItem> menu) {
  if (!ensure_gtk()) throw std::runtime_error("no display for the tray icon");
  if (!indicator_host_running())
    throw std::runtime_error("no indicator host on the session bus (StatusNotifierWatcher)");

  auto tray = std::make_unique<IndicatorTray>();
  // The indicator reads its image from a themed folder of files.
  tray->icon_dir = make_icon_dir();
  GdkPixbuf* pb = to_pixbuf(image);
  // The indicator looks the icon up by name in this folder, so the file must be called after `id`,
  // which therefore has to be usable as a file name.
  bool saved = gdk_pixbuf_save(pb, (tray->icon_dir / (id + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::error_code ec;
    fs::remove_all(tray->icon_dir, ec);
    throw std::runtime_error("cannot write the tray image");
  }

  tray->indicator = app_indicator_new_with_path(id.c_str(), id.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                tray->icon_dir.c_str());
  app_indicator_set_title(tray->indicator, tooltip.c_str());
  GtkWidget* gmenu = gtk_menu_new();
  for (auto& item : menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    auto action = std::make_unique<MenuAction>(MenuAction{item.action});
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       auto* a = static_cast<MenuAction*>(p);
                       if (a->fn) a->fn();
                     }),
                     action.get());
    // Moving the pointer into the list leaves the MenuAction where it is, so the address given to
    // the signal stays valid even when the vector grows.
    tray->actions.push_back(std::move(action));
    gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), mi);
    // Makes the item answer a secondary click on the icon, usually the middle button. If several
    // items are marked default, the last one wins.
    if (item.is_default) app_indicator_set_secondary_activate_target(tray->indicator, mi);
  }
  // Menu items start out invisible and would be missing from the menu without this.
  gtk_widget_show_all(gmenu);
  app_indicator_set_menu(tray->indicator, GTK_MENU(gmenu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace vexmoor::platform::gtk

// C linkage keeps the symbol name unmangled so it can be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) const vexmoor::platform::gui::Module*
vexmoor_gui_module() {
  namespace gtk = vexmoor::platform::gtk;
  // Filled by position, so the order must match the fields of Module. Being static, the table
  // stays valid after the call returns, for as long as the module is loaded.
  static const vexmoor::platform::gui::Module module{
      vexmoor::platform::gui::MODULE_VERSION, gtk::window_facility_available, gtk::run_window,
      gtk::load_image_rgba, gtk::scale_image, gtk::start_tray_icon};
  return &module;
}
