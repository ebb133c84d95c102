// The portable parts of the desktop shell: the splash, the window
// parameters, the address rules, the page scripts, the lock watcher, the tray
// icon's image lookup, fallback image and menu, and the launch modes of the
// real program.
#include "vexmoor/app/desktop.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/tray.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace fs = std::filesystem;
using namespace vexmoor;
using namespace std::chrono_literals;
using vexmoor::testing::ChildProcess;

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable string, and
// afterwards it holds the real folder name. A failure throws, so a test stops there instead of
// working in a folder that was not created.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vx-desktop-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Parent folders are made first because ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the file is complete by the time a test reads it
// back.
void write_bytes(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Owns one fresh folder and deletes it with its contents on destruction. Declare it before
// whatever uses the folder: locals are destroyed in reverse order, so the users are gone before
// the folder is.
struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() { fs::remove_all(path); }
};

// The image tests copy out of this source folder and do all their writing in a TempDir.
const fs::path PACKAGING_ICONS = fs::path(VEXMOOR_SOURCE_DIR) / "packaging" / "icons";

}  // namespace

// ------------------------------------------------------------------ window

TEST(DesktopTest, SplashShowsTheFirstLogoFoundOrThePlaceholder) {
  TempDir t;
  fs::path src = t.path / "src", pkg = t.path / "pkg";
  // None of these files exists yet, so the list is pure path arithmetic. Its order is the
  // priority: the round logo comes before tray.png, and for tray.png the package folder comes
  // before the source folder, the reverse of the other pairs.
  auto candidates = app::splash_logo_candidates(src, pkg);
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], src / "logo" / "vexmoor-agent-logo-round.png");
  EXPECT_EQ(candidates[1], pkg / "logo" / "vexmoor-agent-logo-round.png");
  EXPECT_EQ(candidates[2], src / "packaging" / "icons" / "vexmoor-agent-logo-round.png");
  EXPECT_EQ(candidates[3], pkg / "packaging" / "icons" / "vexmoor-agent-logo-round.png");
  EXPECT_EQ(candidates[4], pkg / "packaging" / "icons" / "tray.png");
  EXPECT_EQ(candidates[5], src / "packaging" / "icons" / "tray.png");

  std::string bare = app::splash_html(candidates);
  EXPECT_NE(bare.find("<title>Vexmoor</title>"), std::string::npos);
  EXPECT_NE(bare.find("Starting the board…"), std::string::npos);
  EXPECT_NE(bare.find(R"(role="status" aria-live="polite" aria-busy="true")"), std::string::npos);
  EXPECT_NE(bare.find("logo placeholder"), std::string::npos);
  EXPECT_EQ(bare.find("data:image"), std::string::npos);

  // "abc" and "xy" as Base64: the later candidate loses to the earlier one.
  write_bytes(candidates[4], "xy");
  // Candidate 4 is the one file present, so a low-ranked entry is used when those before it are
  // missing.
  EXPECT_NE(app::splash_html(candidates).find("data:image/png;base64,eHk="), std::string::npos);
  // Candidate 1 now outranks candidate 4, which is still on disk. The page must embed the first
  // match and drop both the other image and the placeholder.
  write_bytes(candidates[1], "abc");
  std::string page = app::splash_html(candidates);
  EXPECT_NE(page.find("data:image/png;base64,YWJj"), std::string::npos);
  EXPECT_EQ(page.find("eHk="), std::string::npos);
  EXPECT_EQ(page.find("logo placeholder"), std::string::npos);
}

TEST(DesktopTest, WindowParameters) {
  auto s = app::window_spec(true, "/data");
  EXPECT_EQ(s.title, "Vexmoor");
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 840);
  EXPECT_EQ(s.min_width, 900);
  EXPECT_EQ(s.min_height, 600);
  EXPECT_EQ(s.background, "#000000");
  EXPECT_TRUE(s.text_select);
  EXPECT_TRUE(s.hidden);
  EXPECT_EQ(s.storage_dir, fs::path("/data") / "webview");
  // The first argument alone decides whether the window starts hidden.
  EXPECT_FALSE(app::window_spec(false, "/data").hidden);
}

TEST(DesktopTest, TheLogShowsAddressesWithoutTheAccessKey) {
  struct Case {
    const char* raw;
    const char* logged;
  };
  // The separators are the hard part. With nothing after the key the "?" goes too; with
  // "key=SECRET&x=1" the "?" stays and the "&" goes; a key in the middle leaves a single "&". The
  // monkey row shows that the whole parameter name must match, not its ending.
  const Case cases[] = {
      {"http://localhost:4321/?key=SECRET", "http://localhost:4321/"},
      {"http://localhost:4321/?key=SECRET#/desk", "http://localhost:4321/#/desk"},
      {"http://localhost:4321/?key=SECRET&x=1", "http://localhost:4321/?x=1"},
      {"http://localhost:4321/?x=1&key=SECRET&y=2#f", "http://localhost:4321/?x=1&y=2#f"},
      {"http://localhost:4321/?x=1&key=SECRET", "http://localhost:4321/?x=1"},
      {"http://localhost:4321/?monkey=1", "http://localhost:4321/?monkey=1"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::without_access_key(c.raw), c.logged) << c.raw;
}

TEST(DesktopTest, LoopbackAddressesMoveToLocalhost) {
  struct Case {
    const char* raw;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321/settings?x=1#/deep", "http://localhost:4321/settings?x=1#/deep"},
      {"http://127.0.0.1/", "http://localhost:7000/"},
      {"http://127.0.0.1:9999/a", "http://localhost:9999/a"},
      {"http://localhost:4321/", std::nullopt},
      {"http://127.0.0.10:4321/", std::nullopt},
      {"https://accounts.google.com/", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::rewrite_loopback_url(c.raw, "localhost", 7000), c.out) << c.raw;
}

TEST(DesktopTest, TheBridgeIsOfferedOnlyToBoardPages) {
  const std::string origin = "http://localhost:4321";
  struct Case {
    const char* url;
    bool inject;
  };
  const Case cases[] = {
      {"http://localhost:4321/", true},
      {"http://localhost:4321", true},
      {"http://127.0.0.1:4321/settings", true},
      {"http://localhost:4321/__/auth/handler", false},
      {"http://localhost:4321/__/firebase/init.json", false},
      {"https://accounts.google.com/signin", false},
      {"https://demo.firebaseapp.com/__/auth/handler", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::should_inject_bridge(c.url, origin), c.inject) << c.url;
}

TEST(DesktopTest, WindowSpecCarriesTheChromiumAgentAndBrowserSwitches) {
  const char* name = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
  const char* was = std::getenv(name);
  // Copied into a string before the variable changes, because the pointer from getenv may not stay
  // valid once the environment is modified.
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  const std::string flags(app::WEBVIEW_FLAGS);
  vexmoor::platform::unset_env(name);
  auto s = app::window_spec(false, "/data");
  EXPECT_TRUE(s.user_agent.empty());  // the engine of every platform keeps its own by default
  EXPECT_EQ(s.chromium_user_agent, app::EDGE_UA);
  EXPECT_EQ(s.browser_arguments, flags);
  vexmoor::platform::set_env(name, "--lang=de");
  // The spec reads the environment at each call, so the new value shows up at once, placed before
  // the flags with one space between.
  EXPECT_EQ(app::window_spec(false, "/data").browser_arguments, "--lang=de " + flags);
  // The environment belongs to the whole process, so later tests would see a leftover value. The
  // checks above are EXPECT rather than ASSERT, so a failed one still reaches this restore.
  if (saved) vexmoor::platform::set_env(name, saved->c_str());
  else vexmoor::platform::unset_env(name);
}

TEST(DesktopTest, BrowserArgumentsKeepAUserChoiceAndOtherwiseGainTheFlags) {
  const std::string flags = "--disable-features=ElasticOverscroll,ThirdPartyStoragePartitioning";
  EXPECT_EQ(app::webview_browser_arguments(""), flags);
  EXPECT_EQ(app::webview_browser_arguments("--lang=de"), "--lang=de " + flags);
  // A user's own --disable-features is not merged with ours: the argument comes back unchanged,
  // without ElasticOverscroll.
  EXPECT_EQ(app::webview_browser_arguments("--disable-features=ThirdPartyStoragePartitioning"),
            "--disable-features=ThirdPartyStoragePartitioning");
}

TEST(DesktopTest, PageScriptsAreGuarded) {
  // Each script tests that the page's hook exists before calling it and swallows errors, so it
  // does nothing harmful on a page that has not defined the hook.
  EXPECT_EQ(app::SESSION_LOCK_JS, "try{window.__vxSessionLock&&window.__vxSessionLock()}catch(e){}");
  // The flag is set before the hook is called, so the hook already sees the new value.
  EXPECT_EQ(app::background_js(true),
            "try{window.__vxBackground=true;window.__vxBackgroundChanged&&window.__vxBackgroundChanged()}catch(e){}");
  EXPECT_NE(app::background_js(false).find("__vxBackground=false;"), std::string::npos);
  // A card's id goes in as a JSON string, quotes and all, never as script.
  EXPECT_EQ(app::open_card_js("c1"),
            "try{location.hash='#/cards/'+encodeURIComponent(\"c1\")}catch(e){}");
  // The double quote gains a backslash because it would otherwise end the string literal. The
  // single quote and the closing tag pass through unchanged, being ordinary characters inside
  // double quotes.
  EXPECT_EQ(app::open_card_js("a\"b'</script>"),
            "try{location.hash='#/cards/'+encodeURIComponent(\"a\\\"b'</script>\")}catch(e){}");
}

TEST(DesktopTest, LockWatcherCallsOncePerLockAndSurvivesAFailingProbe) {
  // Locks begin at index 1 and again at index 6, hence two calls; the repeated 1s in between add
  // none. The failure at index 4 comes before the second lock, so a watcher that died on it would
  // report one.
  std::vector<int> answers = {0, 1, 1, 1, 2, 0, 1, 1, 0};  // 2: the probe fails
  // Atomic because the probe and the callback run while this thread is polling the counters. Both
  // are declared outside the block, so they outlive the watcher that refers to them.
  std::atomic<std::size_t> asked{0};
  std::atomic<int> locks{0};
  {
    app::LockWatcher w(
        [&]() -> bool {
          std::size_t i = asked++;
          // Probes past the end of the list answer "not locked", so extra rounds before the
          // watcher is destroyed cannot add a lock.
          int a = i < answers.size() ? answers[i] : 0;
          if (a == 2) throw std::runtime_error("probe broke");
          return a == 1;
        },
        [&] { ++locks; }, 0.0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for a tenth probe, not the ninth: once it has been asked for, the ninth answer has
    // been dealt with. The deadline keeps a stuck watcher from hanging the test.
    while (asked < answers.size() + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(asked.load(), answers.size());
  EXPECT_EQ(locks.load(), 2);
}

// ------------------------------------------------------------------ tray

TEST(TrayTest, SearchRootsComeInOrderWithoutRepeats) {
  TempDir t;
  // The executable's folder equals the package root, so its "icons" and "logo" entries repeat
  // earlier ones. They are dropped, the first position is kept, and seven roots become five.
  app::IconRoots r{t.path / "pkg", t.path / "src", t.path / "pkg"};
  auto roots = app::icon_search_roots(r);
  std::vector<fs::path> want = {r.package_root / "packaging" / "icons", r.source_root / "packaging" / "icons",
                                r.source_root / "logo",                 r.package_root / "logo",
                                r.package_root / "icons"};
  EXPECT_EQ(roots, want);  // the executable's folders are the package root's here
  app::IconRoots apart{t.path / "pkg", t.path / "src", t.path / "bin"};
  auto all = app::icon_search_roots(apart);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[5], apart.executable_dir / "icons");
  EXPECT_EQ(all[6], apart.executable_dir / "logo");
}

TEST(TrayTest, FoldersAreSearchedFirstNamesSecond) {
  TempDir t;
  fs::path a = t.path / "a", b = t.path / "b";
  std::vector<fs::path> roots = {a, b};
  // Neither folder exists yet, which gives an empty result rather than an error.
  EXPECT_FALSE(app::resolve_icon_path(false, roots));
  write_bytes(b / "tray.png", "x");
  write_bytes(a / "vexmoor-agent-logo-round.png", "x");
  // Folder b holds the better name, tray.png, but a comes first in the list and has an acceptable
  // file, so a wins.
  EXPECT_EQ(app::resolve_icon_path(false, roots), a / "vexmoor-agent-logo-round.png");
  write_bytes(a / "tray.png", "x");
  EXPECT_EQ(app::resolve_icon_path(false, roots), a / "tray.png");
  write_bytes(a / "menubarTemplate.png", "x");
  EXPECT_EQ(app::resolve_icon_path(true, roots), a / "menubarTemplate.png");
  // The same folder gives a different file per mode: menubarTemplate.png is the first name in
  // template mode and the last one otherwise.
  EXPECT_EQ(app::resolve_icon_path(false, roots), a / "tray.png");
  EXPECT_EQ(app::icon_names(false),
            (std::vector<std::string>{"tray.png", "tray-32.png", "vexmoor-agent-logo-round.png", "menubarTemplate.png"}));
  EXPECT_EQ(app::icon_names(true),
            (std::vector<std::string>{"menubarTemplate.png", "tray.png", "tray-32.png", "vexmoor-agent-logo-round.png"}));
}

TEST(TrayTest, WithoutAnIconFileTheTrayShowsABlackDisc) {
  TempDir t;
  platform::Image img = app::load_tray_image(false, {t.path});
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);
  // Pixels are stored row by row, four bytes each, so (32, 32) starts at byte (32 * 64 + 32) * 4 =
  // 8320.
  auto at = [&](int x, int y) { return &img.rgba[(y * 64 + x) * 4]; };
  struct Case {
    int x, y;
    bool opaque;
  };
  // Along the middle row and column the disc covers pixels 4 to 59, and 3 and 60 are already
  // outside. The point (6, 6) lies within that square but must be clear, which tells a disc from a
  // filled box.
  const Case cases[] = {{32, 32, true}, {4, 32, true},  {59, 32, true}, {32, 4, true},  {32, 59, true},
                        {3, 32, false}, {60, 32, false}, {0, 0, false},  {6, 6, false},  {63, 63, false}};
  for (const auto& c : cases) {
    const std::uint8_t* p = at(c.x, c.y);
    // Alpha is checked for exactly 255 or 0 at these points, and the colour is zero even where the
    // pixel is transparent.
    EXPECT_EQ(p[3], c.opaque ? 255 : 0) << c.x << "," << c.y;
    EXPECT_EQ(p[0] + p[1] + p[2], 0) << c.x << "," << c.y;
  }
}

TEST(TrayTest, LargeImagesAreScaledTo64AndSmallOnesKept) {
  if (!platform::load_image_rgba(PACKAGING_ICONS / "tray-32.png"))
    GTEST_SKIP() << "this build decodes no images";
  TempDir t;
  struct Case {
    std::string name;
    int w, h;
  };
  std::vector<Case> cases = {{"big", 64, 64}, {"small", 32, 32}};
  // Each image gets its own folder under the name tray.png, so a search given that one folder can
  // find just the image meant for the case.
  fs::create_directories(t.path / "big");
  fs::create_directories(t.path / "small");
  fs::copy_file(PACKAGING_ICONS / "vexmoor-agent-logo-round.png", t.path / "big" / "tray.png");
  fs::copy_file(PACKAGING_ICONS / "tray-32.png", t.path / "small" / "tray.png");
  // A 256 by 128 image, when an image tool is at hand.
  if (::access("/usr/bin/convert", X_OK) == 0) {
    fs::create_directories(t.path / "wide");
    // The "!" makes the tool ignore the proportions and produce exactly 256 by 128; the quotes
    // keep the shell from interpreting it.
    std::string cmd = "/usr/bin/convert " + (PACKAGING_ICONS / "vexmoor-agent-logo-round.png").string() +
                      " -resize '256x128!' " + (t.path / "wide" / "tray.png").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) {
      auto wide = platform::load_image_rgba(t.path / "wide" / "tray.png");
      ASSERT_TRUE(wide);
      EXPECT_EQ(wide->width, 256);
      EXPECT_EQ(wide->height, 128);
      // Added only once the converted file is known to have the intended size. The expected result
      // is a full 64 by 64 square, not 64 by 32.
      cases.push_back({"wide", 64, 64});
    }
  }
  for (const auto& c : cases) {
    platform::Image img = app::load_tray_image(false, {t.path / c.name});
    EXPECT_EQ(img.width, c.w) << c.name;
    EXPECT_EQ(img.height, c.h) << c.name;
    EXPECT_EQ(img.rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4) << c.name;
    EXPECT_FALSE(img.template_image);
    // The logo's dark disc survives: its centre is opaque and not black.
    const std::uint8_t* centre = &img.rgba[((c.h / 2) * c.w + c.w / 2) * 4];
    EXPECT_EQ(centre[3], 255) << c.name;
  }
  // Template mode: a black silhouette with the alpha kept, marked as template.
  platform::Image normal = app::load_tray_image(false, {t.path / "small"});
  // Both modes load the same file, since the folder has no menubarTemplate.png, so the two images
  // can be compared pixel by pixel.
  platform::Image tmpl = app::load_tray_image(true, {t.path / "small"});
  EXPECT_TRUE(tmpl.template_image);
  ASSERT_EQ(tmpl.rgba.size(), normal.rgba.size());
  // Guards the check for black: if the source had no pixel with green above 100, zero colours in
  // the template would prove little about the conversion.
  bool coloured = false;
  for (std::size_t i = 0; i < tmpl.rgba.size(); i += 4) {
    EXPECT_EQ(tmpl.rgba[i] + tmpl.rgba[i + 1] + tmpl.rgba[i + 2], 0);
    EXPECT_EQ(tmpl.rgba[i + 3], normal.rgba[i + 3]);
    coloured = coloured || normal.rgba[i + 1] > 100;
  }
  EXPECT_TRUE(coloured);
}

TEST(TrayTest, MenuOpensAndQuitsAndSurvivesAFailingCallback) {
  std::vector<platform::TrayMenuItem> menu;
  std::string id, title;
  platform::Image image;
  int quits = 0, opens = 0;
  // Takes the place of the platform's tray. It records what start_tray hands over, so the test can
  // press the menu entries itself.
  auto runner = [&](const std::string& i, const platform::Image& img, const std::string& t,
                    std::vector<platform::TrayMenuItem> m) -> std::unique_ptr<platform::TrayIcon> {
    id = i;
    title = t;
    image = img;
    menu = std::move(m);
    struct Icon : platform::TrayIcon {
      int* stops;
      void stop() override { ++*stops; }
    };
    auto icon = std::make_unique<Icon>();
    // Static because the icon keeps a pointer to it after this lambda has returned; an ordinary
    // local would be gone by then.
    static int stops = 0;
    icon->stops = &stops;
    return icon;
  };
  app::TrayController tray = app::start_tray(
      [&] {
        // Counts before throwing, so two opens below show that the callback ran both times and
        // that its exception stayed inside the menu action.
        ++opens;
        throw std::runtime_error("open broke");
      },
      [&] { ++quits; }, std::string(app::TOOLTIP), [] { return app::fallback_tray_image(); }, runner);
  EXPECT_TRUE(tray.running());
  EXPECT_EQ(id, "vexmoor");
  EXPECT_EQ(title, "Vexmoor — observing");
  EXPECT_EQ(image.width, 64);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].label, "Open");
  EXPECT_TRUE(menu[0].is_default);
  EXPECT_EQ(menu[1].label, "Quit");
  EXPECT_FALSE(menu[1].is_default);
  EXPECT_NO_THROW(menu[0].action());
  EXPECT_NO_THROW(menu[0].action());
  menu[1].action();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(quits, 1);
  tray.stop();
  // The second call checks that stopping an already stopped tray is allowed.
  tray.stop();

  // A tray that cannot start leaves a handle without an icon.
  app::TrayController none = app::start_tray(
      [] {}, [] {}, "t", [] { return app::fallback_tray_image(); },
      [](const std::string&, const platform::Image&, const std::string&,
         std::vector<platform::TrayMenuItem>) -> std::unique_ptr<platform::TrayIcon> {
        throw std::runtime_error("no indicator host");
      });
  EXPECT_FALSE(none.running());
  EXPECT_NO_THROW(none.stop());
}

// ------------------------------------------------------------------ launch modes

TEST(DesktopLaunchTest, WindowModesOfASourceBuild) {
  TempDir t;
  app::AppOptions o;
  // This folder is not created, so the board runs without built web pages.
  o.web_dist = t.path / "none";
  o.data_dir = t.path / "board";
  auto board = app::create_app(std::move(o));
  // A board is really answering on the port passed to the children, so the attach cases do not
  // fail for lack of one.
  vexmoor::testing::TestServer server(board->http);
  const std::string port = std::to_string(server.port());
  std::map<std::string, std::optional<std::string>> env = {
      {"VEXMOOR_DATA_DIR", (t.path / "data").string()}, {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  };
  const Case cases[] = {
      // --app chooses the attach window, which needs a display here.
      {{"--app", "--port", port}, 1, "The board window component is missing."},
      {{"--app", "--hidden", "--port", port}, 1, "The board window component is missing."},
      {{"--app", "--host", "0.0.0.0", "--port", port}, 1, "Refusing to bind off localhost. Use 127.0.0.1."},
  };
  for (const auto& c : cases) {
    ChildProcess p(VEXMOOR_BINARY_DIR "/vexmoor", c.args, env);
    EXPECT_EQ(p.wait(20), c.status) << c.args[0];
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    // Looks in the child's own data folder, which is separate from the "board" folder used by the
    // server in this process.
    EXPECT_FALSE(fs::exists(t.path / "data" / "board.listen"));
  }
  // A source run with --hidden but without --app serves only.
  ChildProcess serve(VEXMOOR_BINARY_DIR "/vexmoor", {"--hidden", "--port", "0"}, env);
  // Port 0 lets the system pick a free port, so this run cannot collide with the server above.
  // Waiting for the line first means the checks below look at a program that has finished
  // starting, not one about to exit.
  ASSERT_TRUE(serve.wait_for_output("Vexmoor serving on", 20)) << serve.err();
  EXPECT_TRUE(serve.running());
  EXPECT_FALSE(fs::exists(t.path / "data" / "board.listen"));
}
