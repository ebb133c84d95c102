// The real tray seen by an indicator host: the program runs under Xvfb on a
// private session bus whose StatusNotifierWatcher is the test's own, and the
// test reads the registered item and drives its menu over D-Bus as a panel
// does. Without a watcher on the bus the program keeps to its window.
//
// The packaged program comes from VEXMOOR_PACKAGED_PROGRAM, else
// build-pkg/vexmoor of the checkout (scripts/package.sh builds it); the
// packaged case is skipped with a message when there is none.
#if VEXMOOR_TEST_X11 && VEXMOOR_TEST_DBUS

#include "support/packaged.hpp"
#include "support/sni_host.hpp"
#include "support/xvfb.hpp"
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/app/tray.hpp"
#include "vexmoor/base/files.hpp"

namespace fs = std::filesystem;
using vexmoor::testing::packaged_program;
using namespace vexmoor;
using namespace std::chrono_literals;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::Xvfb;

#if VEXMOOR_TEST_X11 && VEXMOOR_TEST_DBUS

using vexmoor::testing::BusClient;
using vexmoor::testing::MenuEntry;
using vexmoor::testing::PrivateBus;
using vexmoor::testing::SniItem;
using vexmoor::testing::SniWatcher;

namespace {

const fs::path PACKAGING_ICONS = fs::path(VEXMOOR_SOURCE_DIR) / "packaging" / "icons";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

const char* BOARD_PAGE = "<!doctype html><html><head><title>stand-in board</title></head>"
                         "<body style=\"margin:0;background:#00ff00\"></body></html>";

class TraySerial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and dbus-daemon (scripts/setup.sh installs xvfb and dbus)";
    base = vexmoor::testing::make_temp_dir("vx-tray");
    data = base / "data";
    x = std::make_unique<Xvfb>(141);
    bus = std::make_unique<PrivateBus>(base / "dbus");
    client = std::make_unique<BusClient>(bus->address());
  }
  void TearDown() override {
    if (base.empty()) return;
    if (::testing::Test::HasFailure()) {
      if (auto log = read_file(data / "desktop.log")) std::cerr << "desktop.log:\n" << *log;
      if (program) std::cerr << "stderr:\n" << program->err();
    }
    program.reset();
    client.reset();
    watcher.reset();
    bus.reset();
    x.reset();
    if (!::testing::Test::HasFailure() || !std::getenv("VEXMOOR_TEST_KEEP")) fs::remove_all(base);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DISPLAY", x->name},
            {"VEXMOOR_DATA_DIR", data.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
            {"XDG_RUNTIME_DIR", base.string()}};
  }
  // A packaged install of its own with a tray image beside the program.
  std::optional<fs::path> install_packaged() {
    auto src = packaged_program();
    if (!src || !fs::exists(*src)) return std::nullopt;
    fs::path dir = base / "install";
    fs::create_directories(dir / "icons");
    vexmoor::testing::install_program(*src, dir);
    fs::copy_file(PACKAGING_ICONS / "tray-32.png", dir / "icons" / "tray.png");
    write_text(dir / "web" / "dist" / "index.html", BOARD_PAGE);
    write_text(dir / "config.json", R"({"VEXMOOR_CLOUD_URL": "http://127.0.0.1:9"})");
    return dir / "vexmoor";
  }
  std::string log() const { return read_file(data / "desktop.log").value_or(""); }

  // The item the program registered, its properties, its menu, and what the
  // menu's entries and activating the icon do, also across a restart of the
  // host; ends with Quit while the window is hidden. The image lies in a
  // private folder of its own under `image_parent`.
  void drive_tray(const platform::Image& expected_image, bool started_hidden, const fs::path& image_parent) {
    std::optional<SniItem> item = watcher->wait_for_item(30s);
    ASSERT_TRUE(item) << "no item registered with the watcher";
    EXPECT_EQ(watcher->items().size(), 1u);
    EXPECT_EQ(client->registered_items_property(),
              std::vector<std::string>{item->service + item->path});
    if (started_hidden) {
      EXPECT_FALSE(x->visible()) << "a hidden start showed the window";
    } else {
      ASSERT_TRUE(eventually([&] { return x->visible(); })) << "no board window";
      // Closing hides to the tray.
      x->request_close();
      ASSERT_TRUE(eventually([&] { return !x->visible(); }, 10s)) << "closing did not hide the window";
    }
    EXPECT_TRUE(program->running());

    struct Want {
      const char* property;
      const char* value;
    };
    const Want wants[] = {{"Id", "vexmoor"},
                          {"Title", "Vexmoor — observing"},
                          {"Status", "Active"},
                          {"Category", "ApplicationStatus"},
                          {"IconName", "vexmoor"}};
    for (const Want& w : wants)
      EXPECT_EQ(client->item_property(*item, w.property).value_or("<" + client->last_error + ">"), w.value)
          << w.property;

    // The image the lookup chose, as the host finds it in the theme folder.
    std::optional<std::string> theme = client->item_property(*item, "IconThemePath");
    ASSERT_TRUE(theme) << client->last_error;
    std::optional<std::string> icon_name = client->item_property(*item, "IconName");
    ASSERT_TRUE(icon_name);
    fs::path icon = fs::path(*theme) / (*icon_name + ".png");
    EXPECT_EQ(fs::path(*theme).parent_path(), image_parent);
    EXPECT_FALSE(fs::is_symlink(*theme));
    struct stat st{};
    ASSERT_EQ(::lstat(theme->c_str(), &st), 0) << *theme;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the image folder is open to others";
    auto shown = platform::load_image_rgba(icon);
    ASSERT_TRUE(shown) << "no readable " << icon;
    EXPECT_EQ(shown->width, expected_image.width);
    EXPECT_EQ(shown->height, expected_image.height);
    EXPECT_TRUE(shown->rgba == expected_image.rgba) << "the host shows another image than the lookup chose";

    std::optional<std::string> menu_path = client->item_property(*item, "Menu");
    ASSERT_TRUE(menu_path) << client->last_error;
    std::vector<MenuEntry> entries = client->menu(item->service, *menu_path);
    std::vector<std::string> labels;
    std::optional<int> open_id, quit_id;
    for (const MenuEntry& e : entries) {
      if (!e.visible) continue;
      labels.push_back(e.label);
      EXPECT_TRUE(e.enabled) << e.label;
      EXPECT_EQ(e.type, "standard") << e.label;
      if (e.label == "Open") open_id = e.id;
      if (e.label == "Quit") quit_id = e.id;
    }
    ASSERT_EQ(labels, (std::vector<std::string>{"Open", "Quit"})) << client->last_error;

    // Open shows the hidden window.
    EXPECT_TRUE(client->click(item->service, *menu_path, *open_id)) << client->last_error;
    EXPECT_TRUE(eventually([&] { return x->visible(); }, 10s)) << "Open did not show the window";

    // Activating the icon itself runs the default entry, Open.
    x->request_close();
    ASSERT_TRUE(eventually([&] { return !x->visible(); }, 10s)) << "closing did not hide the window";
    EXPECT_TRUE(client->activate(*item, "SecondaryActivate")) << client->last_error;
    EXPECT_TRUE(eventually([&] { return x->visible(); }, 10s)) << "activating the icon did not open the window";
    x->request_close();
    ASSERT_TRUE(eventually([&] { return !x->visible(); }, 10s));

    // A panel that restarts gets the item again.
    watcher.reset();
    watcher = std::make_unique<SniWatcher>(bus->address());
    std::optional<SniItem> again = watcher->wait_for_item(20s);
    ASSERT_TRUE(again) << "the item did not come back to a restarted host";
    EXPECT_EQ(*again, *item);
    EXPECT_EQ(client->item_property(*again, "Status").value_or(""), "Active");

    // Quit from the hidden window ends the program; its item leaves the
    // watcher with it and its image folder is removed.
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(client->click(item->service, *menu_path, *quit_id)) << client->last_error;
    EXPECT_EQ(program->wait(20), 0) << program->err();
    EXPECT_TRUE(watcher->wait_until_empty(10s)) << "the item stayed registered";
    EXPECT_EQ(watcher->registrations(), 1);
    EXPECT_FALSE(fs::exists(*theme)) << "the image folder outlived the program";
  }

  fs::path base, data;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<SniWatcher> watcher;
  std::unique_ptr<BusClient> client;
  std::unique_ptr<ChildProcess> program;
};

}  // namespace

TEST_F(TraySerial, PackagedTrayRegistersShowsItsImageAndMenuOpensAndQuits) {
  auto installed = install_packaged();
  if (!installed) GTEST_SKIP() << "no packaged program (scripts/package.sh builds build-pkg/vexmoor)";
  watcher = std::make_unique<SniWatcher>(bus->address());
  program = std::make_unique<ChildProcess>(installed->string(), std::vector<std::string>{"--hidden"}, env());
  platform::Image expected = app::load_tray_image(false, {installed->parent_path() / "icons"});
  ASSERT_EQ(expected.width, 32) << "the image beside the program, not the drawn fallback";
  ASSERT_NO_FATAL_FAILURE(drive_tray(expected, /*started_hidden=*/true, base));
  EXPECT_FALSE(fs::exists(data / "board.listen")) << "the listen file outlived Quit";
  EXPECT_EQ(log().find("tray icon failed to start"), std::string::npos);
}

// Also without a runtime folder: the image goes to a new private folder
// under the temporary folder.
TEST_F(TraySerial, AttachedWindowHasTheSameTray) {
  // The running board: this process's own server with the stand-in page.
  fs::path dist = base / "web" / "dist";
  write_text(dist / "index.html", BOARD_PAGE);
  app::AppOptions o;
  o.web_dist = dist;
  o.data_dir = data;
  auto board = app::create_app(std::move(o));
  vexmoor::testing::TestServer server(board->http);

  watcher = std::make_unique<SniWatcher>(bus->address());
  auto vars = env();
  vars["XDG_RUNTIME_DIR"] = std::nullopt;
  vars["TMPDIR"] = (base / "tmp").string();
  fs::create_directories(base / "tmp");
  program = std::make_unique<ChildProcess>(
      VEXMOOR_BINARY_DIR "/vexmoor", std::vector<std::string>{"--app", "--port", std::to_string(server.port())},
      vars);
  // A source build finds its images in the checkout.
  app::IconRoots roots{fs::path(VEXMOOR_SOURCE_DIR), fs::path(VEXMOOR_SOURCE_DIR), fs::path(VEXMOOR_BINARY_DIR)};
  ASSERT_NO_FATAL_FAILURE(
      drive_tray(app::load_tray_image(false, app::icon_search_roots(roots)), /*started_hidden=*/false, base / "tmp"));
  EXPECT_FALSE(fs::exists(data / "board.listen"));
}

TEST_F(TraySerial, WithoutAWatcherTheWindowRunsAloneAndNoItemAppearsLater) {
  fs::path dist = base / "web" / "dist";
  write_text(dist / "index.html", BOARD_PAGE);
  app::AppOptions o;
  o.web_dist = dist;
  o.data_dir = data;
  auto board = app::create_app(std::move(o));
  vexmoor::testing::TestServer server(board->http);

  program = std::make_unique<ChildProcess>(
      VEXMOOR_BINARY_DIR "/vexmoor", std::vector<std::string>{"--app", "--port", std::to_string(server.port())},
      env());
  ASSERT_TRUE(eventually([&] { return x->visible(); })) << "no board window";
  ASSERT_TRUE(eventually([&] { return log().find("window-only mode") != std::string::npos; }, 10s)) << log();
  std::string text = log();
  EXPECT_NE(text.find("tray icon failed to start; window-only mode"), std::string::npos) << text;
  EXPECT_NE(text.find("no indicator host on the session bus"), std::string::npos) << text;
  EXPECT_NE(text.find("tray failed to start"), std::string::npos) << text;

  // A host that comes up later gets no item: there is no icon waiting for one.
  watcher = std::make_unique<SniWatcher>(bus->address());
  EXPECT_FALSE(watcher->wait_for_item(2s)) << "an item registered after all";
  EXPECT_TRUE(program->running());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(20), 0) << program->err();
}

#else

TEST(TraySerial, NeedsTheDesktopBuildWithX11AndGio) {
  GTEST_SKIP() << "built without WebKitGTK, X11 or GIO: no tray to test";
}

#endif
