// The fixes on Linux, through the executor, under a temporary home: the
// Trash, autostart entries, systemd units, power profiles, the file indexer
// and the automatic updates. External programs are stand-in scripts on a
// temporary PATH that record their arguments; systemctl itself is used where
// its answer needs no running manager.
#include "vexmoor/platform/native_fixes.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/actions/registry.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;
using actions::ActionResult;
using actions::ActionStatus;
using actions::execute;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One recorded call per line: "prog [arg1] [arg2] ...".
constexpr const char* RECORD =
    "printf '%s' \"${0##*/}\" >> \"$VX_CALLS\"\n"
    "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$VX_CALLS\"; done\n"
    "printf '\\n' >> \"$VX_CALLS\"\n";

// systemctl as the tests need it: `show` answers "loaded" for the units
// listed in VX_USER_UNITS / VX_SYSTEM_UNITS and "not-found" otherwise; other
// verbs fail with VX_SYSTEMCTL_FAIL on standard error when it is set.
constexpr const char* SYSTEMCTL =
    "user=0\n"
    "if [ \"$1\" = --user ]; then user=1; shift; fi\n"
    "case \"$1\" in\n"
    "show)\n"
    "  for a; do unit=$a; done\n"
    "  if [ $user = 1 ]; then list=$VX_USER_UNITS; else list=$VX_SYSTEM_UNITS; fi\n"
    "  for u in $list; do if [ \"$u\" = \"$unit\" ]; then echo loaded; exit 0; fi; done\n"
    "  echo not-found; exit 0;;\n"
    "*)\n"
    "  if [ -n \"$VX_SYSTEMCTL_FAIL\" ]; then echo \"$VX_SYSTEMCTL_FAIL\" >&2; exit 1; fi\n"
    "  exit 0;;\n"
    "esac\n";

class LinuxFixes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body. Going on with an empty path would
    // turn home and bin into relative paths, and the fixes would work under the current folder.
    ASSERT_FALSE(tmp.path().empty());
    home = tmp.path() / "home";
    bin = tmp.path() / "bin";
    etc = tmp.path() / "etc-xdg";
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(etc);
    set("HOME", home.string());
    set("XDG_DATA_HOME", std::nullopt);
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_CONFIG_DIRS", etc.string());
    set("PATH", bin.string());
    set("VX_CALLS", (tmp.path() / "calls").string());
    set("VEXMOOR_ELEVATED", std::nullopt);
    for (const char* v : {"VX_USER_UNITS", "VX_SYSTEM_UNITS", "VX_SYSTEMCTL_FAIL"})
      set(v, std::nullopt);
  }

  // gtest calls this after a failed ASSERT or a skip as well, so the environment is restored on
  // those paths too. A variable that was unset before is removed again rather than left as an
  // empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) vexmoor::platform::set_env(name.c_str(), value->c_str());
      else vexmoor::platform::unset_env(name.c_str());
    }
  }

  // Sets (or with none removes) a variable; TearDown puts the first value back.
  void set(const std::string& name, std::optional<std::string> value) {
    // Just the first change of a name records the old value. XDG_DATA_HOME, for example, is
    // cleared in SetUp and may be set again by a test; saving on the second call would replace the
    // outside value with the fixture's own.
    if (!saved.count(name)) {
      // getenv returns a pointer into the environment, which a later change may invalidate, so the
      // text is copied into a string before the variable is touched.
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // An empty string is a value like any other here: the variable stays set but empty. Only
    // nullopt removes it.
    if (value) vexmoor::platform::set_env(name.c_str(), value->c_str());
    else vexmoor::platform::unset_env(name.c_str());
  }

  // A stand-in program: records its call, then runs `body`.
  void stand_in(const std::string& name, const std::string& body = "exit 0\n") {
    // A second call with the same name replaces the earlier script, so a test can turn a working
    // program into a failing one halfway through.
    const fs::path p = bin / name;
    // The call is recorded before `body` runs, so calls that fail are listed too. With PATH
    // reduced to `bin`, the script has to make do with shell builtins such as printf, echo and
    // shift; the interpreter is found by its absolute path.
    write(p, std::string("#!/bin/sh\n") + RECORD + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  // Returns the calls in the order they were made, one string per call. A missing file gives an
  // empty list, so a test can start a new record by unlinking the file.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(tmp.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testing::TempDir tmp{"vx-linux-fixes"};
  fs::path home, bin, etc;
  // Value of each changed variable before its first change, with nullopt for one that was not set.
  std::map<std::string, std::optional<std::string>> saved;
};

// ------------------------------------------------------------------ Trash

// Emptying the Trash walks every mount, so a test's own tmpfs must stay out of
// sight of the other tests ctest runs beside it (each would empty the other's).
bool own_mount_namespace() {
  // unshare needs privileges and fails without them, which the callers turn into a skip. A new
  // namespace starts with the propagation settings of the old one, so on a system with shared
  // mounts a new tmpfs would still show up outside; making everything private, recursively, stops
  // that. The process stays in the new namespace afterwards.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A trash folder holding a file, a folder tree and two links that point
// outside it, each with its info record, plus an orphan info record.
void fill_trash(const fs::path& trash, const fs::path& outside) {
  // The link targets hold known text, so a removal that went through a link shows up as a missing
  // or changed file outside the trash.
  write(outside / "keep.txt", "precious");
  write(outside / "keepdir" / "inner.txt", "precious too");
  write(trash / "files" / "a.txt", "a");
  write(trash / "files" / "tree" / "sub" / "b.txt", "b");
  fs::create_symlink(outside / "keep.txt", trash / "files" / "link-to-file");
  fs::create_directory_symlink(outside / "keepdir", trash / "files" / "link-to-dir");
  // Five records stand beside four entries in files/. The orphan has to be removed with the rest
  // but adds nothing to the count, and the tree counts once however much it holds, so emptying
  // this folder reports 4 items.
  for (const char* n : {"a.txt", "tree", "link-to-file", "link-to-dir", "orphan"})
    write(trash / "info" / (std::string(n) + ".trashinfo"), "[Trash Info]\nPath=/x\n");
  write(trash / "directorysizes", "1 2 tree\n");
}

// Checks that the trash is empty but still usable: files/ must remain a real folder. info/ must
// remain as well, because fs::is_empty throws on a path that does not exist.
void expect_emptied(const fs::path& trash, const fs::path& outside) {
  EXPECT_TRUE(fs::is_directory(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_FALSE(fs::exists(trash / "directorysizes"));
  // The links went, never what they point at.
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "precious");
  // This one catches a recursive delete that descends through the folder link, which would take
  // inner.txt with it.
  EXPECT_EQ(testing::read_file(outside / "keepdir" / "inner.txt"), "precious too");
}

// XDG_DATA_HOME is unset by the fixture, so the trash is looked for in its default place under
// HOME.
TEST_F(LinuxFixes, EmptyingTheTrashRemovesFilesAndInfoButNeverFollowsLinks) {
  const fs::path trash = home / ".local" / "share" / "Trash";
  fill_trash(trash, tmp.path() / "outside");
  const auto r = execute("empty_recycle_bin");
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.detail_text(), "Emptied the Trash (4 items removed).");
  EXPECT_EQ(r.undo_hint, "Cannot undo. Files in the Trash are gone.");
  expect_emptied(trash, tmp.path() / "outside");
  // Again: nothing left, nothing counted.
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (0 items removed).");
}

TEST_F(LinuxFixes, XdgDataHomeTrashIsTheOneEmptied) {
  const fs::path data = tmp.path() / "data";
  set("XDG_DATA_HOME", data.string());
  fill_trash(data / "Trash", tmp.path() / "outside");
  // A second trash in the default place acts as a decoy. Were both emptied, the count would be 5
  // instead of 4 and this file would be gone.
  write(home / ".local" / "share" / "Trash" / "files" / "not-mine-now.txt", "x");
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (4 items removed).");
  expect_emptied(data / "Trash", tmp.path() / "outside");
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / "Trash" / "files" / "not-mine-now.txt"));
}

// Covers two levels at which a link could lead the delete elsewhere: the Trash folder itself, and
// files/ inside a Trash that is a real folder.
TEST_F(LinuxFixes, ATrashThatIsALinkIsLeftAlone) {
  const fs::path elsewhere = tmp.path() / "elsewhere";
  write(elsewhere / "files" / "a.txt", "a");
  fs::create_directories(home / ".local" / "share");
  fs::create_directory_symlink(elsewhere, home / ".local" / "share" / "Trash");
  // files/ as a link inside a real trash is refused too.
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "Trash");
  write(tmp.path() / "victim" / "v.txt", "v");
  fs::create_directory_symlink(tmp.path() / "victim", data / "Trash" / "files");
  // With XDG_DATA_HOME still unset, this run meets the linked Trash under HOME. The next run,
  // after the variable is set, meets the real Trash with the linked files/.
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (0 items removed).");
  set("XDG_DATA_HOME", data.string());
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (0 items removed).");
  EXPECT_TRUE(fs::exists(elsewhere / "files" / "a.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "victim" / "v.txt"));
}

// Needs the right to mount and is skipped otherwise. Mounting a tmpfs on a folder of the test
// makes it a separate file system with a trash of its own at its top.
TEST_F(LinuxFixes, AnotherMountsTrashIsEmptiedToo) {
  const fs::path mnt = tmp.path() / "mnt";
  fs::create_directories(mnt);
  if (!own_mount_namespace() ||
      ::mount("vx-trash-test", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Unmounts on every way out of the test body, a failed assertion included, and before the
  // fixture's TearDown and its temporary folder's destructor run. MNT_DETACH detaches the mount
  // even while something still has it open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string uid = std::to_string(::getuid());
  // The freedesktop.org trash layout allows two places at the top of a mount: .Trash-UID, owned by
  // one user, and .Trash/UID inside a folder shared by all users.
  const fs::path theirs = mnt / (".Trash-" + uid);
  fill_trash(theirs, tmp.path() / "outside");
  // The shared .Trash/UID counts only under a sticky folder.
  write(mnt / ".Trash" / uid / "files" / "shared.txt", "s");
  write(mnt / ".Trash" / uid / "info" / "shared.txt.trashinfo", "[Trash Info]\n");
  const auto dirs = user_trash_dirs();
  // At this point .Trash exists without its sticky bit, so the private folder must be listed and
  // the shared one must not.
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), theirs), dirs.end());
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), mnt / ".Trash" / uid), dirs.end());
  // Adding the sticky bit is the only change between the two checks, so it alone makes the shared
  // folder count. The total is then 4 entries from .Trash-UID plus shared.txt, which gives 5.
  fs::permissions(mnt / ".Trash", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (5 items removed).");
  expect_emptied(theirs, tmp.path() / "outside");
  EXPECT_TRUE(fs::is_empty(mnt / ".Trash" / uid / "files"));
}

TEST_F(LinuxFixes, AnotherMountsTrashThatIsALinkIsNotATrash) {
  const fs::path mnt = tmp.path() / "mnt";
  fs::create_directories(mnt);
  if (!own_mount_namespace() ||
      ::mount("vx-trash-test", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // The target is laid out like a trash, with its own files/ folder. If the link were accepted,
  // v.txt would be found, counted as 1 and deleted.
  write(tmp.path() / "victim" / "files" / "v.txt", "v");
  fs::create_directory_symlink(tmp.path() / "victim",
                               mnt / (".Trash-" + std::to_string(::getuid())));
  EXPECT_EQ(execute("empty_recycle_bin").detail_text(), "Emptied the Trash (0 items removed).");
  EXPECT_TRUE(fs::exists(tmp.path() / "victim" / "files" / "v.txt"));
}

// --------------------------------------------------------------- autostart

constexpr const char* ENTRY =
    "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-app --quiet\nHidden=false\n"
    "\n[Desktop Action Open]\nName=Open\nHidden=false\n";

// The entry has a Hidden key in its main group and another in an action group. The change must
// land in the main group and leave the action group as it is.
TEST_F(LinuxFixes, DisablingAUserAutostartEntryHidesItRestorably) {
  stand_in("systemctl", SYSTEMCTL);
  const fs::path entry = home / ".config" / "autostart" / "sync.desktop";
  // The name "sync" stands for two things here: the file sync.desktop and the user unit
  // sync.service. Only the file exists, since VX_USER_UNITS is unset.
  write(entry, ENTRY);
  const auto r = execute("disable_startup", {{"name", "sync"}});
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.detail_text(), "Disabled startup entry sync.");
  EXPECT_EQ(r.undo_hint, "Remove the line Hidden=true from " + entry.string() + ".");
  const std::string hidden = testing::read_file(entry);
  // Hidden=false has gone from the main group and Hidden=true stands at that group's end, after
  // the blank line and right before the next header. Appending it to the end of the file would
  // have put it in the action group, whose own Hidden=false is still there.
  EXPECT_EQ(hidden,
            "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-app --quiet\n\n"
            "Hidden=true\n[Desktop Action Open]\nName=Open\nHidden=false\n");
  // Following the hint gives the entry back, enabled.
  std::string restored = hidden;
  // Hidden=true with its newline is 12 characters. If the line were missing, find would return
  // npos and erase would throw, failing the test.
  restored.erase(restored.find("Hidden=true\n"), 12);
  EXPECT_EQ(restored.find("Hidden=true"), std::string::npos);
  EXPECT_NE(restored.find("Exec=sync-app --quiet"), std::string::npos);
  // No user unit of that name: only asked, never disabled.
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "systemctl [--user] [show] [--property=LoadState] [--value] [sync.service]"});
}

TEST_F(LinuxFixes, ASystemAutostartEntryIsOverriddenByAHiddenUserCopy) {
  const fs::path sys = etc / "autostart" / "tracker-miner.desktop";
  write(sys, "[Desktop Entry]\nName=Miner\nExec=miner\n");
  const auto r = execute("disable_startup", {{"name", "tracker-miner.desktop"}});
  EXPECT_EQ(r.status, ActionStatus::ok) << r.detail_text();
  const fs::path copy = home / ".config" / "autostart" / "tracker-miner.desktop";
  // The folder for user entries does not exist beforehand, so the fix has to create it. The entry
  // has a single group, so the new key ends up on the last line.
  EXPECT_EQ(testing::read_file(copy), "[Desktop Entry]\nName=Miner\nExec=miner\nHidden=true\n");
  EXPECT_EQ(testing::read_file(sys), "[Desktop Entry]\nName=Miner\nExec=miner\n");
  // Deleting the copy is the whole undo, because a user entry hides the system entry of the same
  // file name just as long as it exists.
  EXPECT_EQ(r.undo_hint, "Delete " + copy.string() + " (a hidden copy of the system entry).");
}

// Writing through the link would change the application's own desktop file. The link must become a
// regular file that holds the target's text plus the new key, with the target unchanged.
TEST_F(LinuxFixes, AnAutostartLinkIsReplacedNotWrittenThrough) {
  const fs::path target = tmp.path() / "apps" / "chat.desktop";
  write(target, "[Desktop Entry]\nExec=chat\n");
  fs::create_directories(home / ".config" / "autostart");
  fs::create_symlink(target, home / ".config" / "autostart" / "chat.desktop");
  EXPECT_EQ(execute("disable_startup", {{"name", "chat"}}).status, ActionStatus::ok);
  const fs::path entry = home / ".config" / "autostart" / "chat.desktop";
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(testing::read_file(entry), "[Desktop Entry]\nExec=chat\nHidden=true\n");
  EXPECT_EQ(testing::read_file(target), "[Desktop Entry]\nExec=chat\n");
}

// There is no autostart file of this name, so disabling the unit is enough for success. The unit
// is looked up first and then disabled, not stopped.
TEST_F(LinuxFixes, AUserUnitOfTheStartupNameIsDisabled) {
  stand_in("systemctl", SYSTEMCTL);
  set("VX_USER_UNITS", "syncthing.service");
  const auto r = execute("disable_startup", {{"name", "syncthing"}});
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.undo_hint, "Enable the user unit again with: systemctl --user enable syncthing.service");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl [--user] [show] [--property=LoadState] [--value] [syncthing.service]",
                         "systemctl [--user] [disable] [syncthing.service]"}));
}

TEST_F(LinuxFixes, StartupNamesThatAreNoEntryOrReachOutsideAreRefused) {
  stand_in("systemctl", SYSTEMCTL);
  // Seen from the autostart folder, ../secret leads to exactly this file. It exists, so the
  // refusal must come from checking the name and not from a failed lookup.
  write(home / ".config" / "secret.desktop", "[Desktop Entry]\n");
  struct Case {
    const char* name;
    const char* detail;
  } cases[] = {
      {"nothing", "No current-user startup entry named 'nothing'."},
      {"../secret", "'../secret' is not a startup entry name."},
      {"..", "'..' is not a startup entry name."},
  };
  // The two messages tell the cases apart: "nothing" is a well-formed name with no entry behind
  // it, while the other two are rejected as names.
  for (const Case& c : cases) {
    const auto r = execute("disable_startup", {{"name", c.name}});
    EXPECT_EQ(r.status, ActionStatus::error) << c.name;
    EXPECT_EQ(r.detail_text(), c.detail);
  }
  EXPECT_EQ(testing::read_file(home / ".config" / "secret.desktop"), "[Desktop Entry]\n");
  // A refused request leaves no trace, not even an empty autostart folder.
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart"));
}

// ---------------------------------------------------------------- services

// The board unelevated (these tests may run as root, which counts as
// elevated, so the user's side is asked of the platform directly).
TEST_F(LinuxFixes, AUserUnitIsStoppedWithTheUserManager) {
  stand_in("systemctl", SYSTEMCTL);
  set("VX_USER_UNITS", "pipewire-pulse.socket backup.service");
  set("VX_SYSTEM_UNITS", "backup.service");
  // backup.service is listed for both managers, so the order of lookup decides. The user's unit
  // wins, and the two recorded calls show that the system manager was not asked at all.
  const auto r = native_stop_service("backup", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, NativeOutcome::Kind::ok);
  EXPECT_EQ(r->detail, "Stopped service backup.");
  EXPECT_EQ(r->undo_hint, "Start it again with: systemctl --user start backup.service");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl [--user] [show] [--property=LoadState] [--value] [backup.service]",
                         "systemctl [--user] [stop] [backup.service]"}));
}

TEST_F(LinuxFixes, ASystemUnitIsStoppedOnlyByTheElevatedChild) {
  stand_in("systemctl", SYSTEMCTL);
  set("VX_SYSTEM_UNITS", "cups.service");
  // The second argument says whether the caller is elevated. Passing false gives the same answer
  // when the tests run as root.
  const auto refused = native_stop_service("cups", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, NativeOutcome::Kind::need_admin);
  EXPECT_EQ(refused->detail, "Stopping the system service cups.service needs administrator rights.");
  // The refusal must come before any attempt: looking the unit up is fine, a stop is not.
  for (const std::string& c : calls()) EXPECT_EQ(c.find("[stop]"), std::string::npos) << c;
  // As root the executor counts as elevated and would stop the unit instead of refusing, so this
  // part runs for ordinary users only.
  if (::geteuid() != 0) {
    // Through the executor the refusal offers the administrator retry.
    const auto r = execute("stop_service", {{"service", "cups"}});
    EXPECT_EQ(r.status, ActionStatus::need_admin);
    EXPECT_EQ(r.detail_text(), "Need administrator rights: " + refused->detail);
  }
  ActionResult r;

  // In the helper child (as root) the system manager stops it.
  ::unlink((tmp.path() / "calls").c_str());
  set("VEXMOOR_ELEVATED", "1");
  // With VEXMOOR_ELEVATED set the executor takes the elevated path, and the calls carry no --user.
  // The record was deleted just before, so it holds this run alone.
  r = execute("stop_service", {{"service", "cups"}});
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.undo_hint, "Start it again with: sudo systemctl start cups.service");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl [show] [--property=LoadState] [--value] [cups.service]",
                         "systemctl [stop] [cups.service]"}));

  set("VX_SYSTEMCTL_FAIL", "Failed to stop cups.service: Access denied");
  r = execute("stop_service", {{"service", "cups"}});
  EXPECT_EQ(r.status, ActionStatus::need_admin);
  EXPECT_EQ(r.detail_text(), "Need administrator rights: Failed to stop cups.service: Access denied");
  set("VX_SYSTEMCTL_FAIL", "Job for cups.service canceled.");
  r = execute("stop_service", {{"service", "cups"}});
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(), "Job for cups.service canceled.");
}

TEST_F(LinuxFixes, MissingOrMalformedServicesSaySo) {
  stand_in("systemctl", SYSTEMCTL);
  // A bare name gets .service added, while nope.timer keeps the suffix it came with. The last
  // three must be refused as names: --all would read as an option to systemctl, and the others
  // hold a space or a semicolon.
  struct Case {
    const char* name;
    const char* detail;
  } cases[] = {
      {"nope", "No service named nope (no unit nope.service)."},
      {"nope.timer", "No service named nope.timer (no unit nope.timer)."},
      {"--all", "'--all' is not a service name."},
      {"a b", "'a b' is not a service name."},
      {"x;reboot", "'x;reboot' is not a service name."},
  };
  for (const Case& c : cases) {
    const auto r = execute("stop_service", {{"service", c.name}});
    EXPECT_EQ(r.status, ActionStatus::error) << c.name;
    EXPECT_EQ(r.detail_text(), c.detail);
  }
  for (const std::string& c : calls()) EXPECT_EQ(c.find("[stop]"), std::string::npos) << c;
}

TEST_F(LinuxFixes, TheRealSystemctlSaysAMissingUnitDoesNotExist) {
  const std::string real = "/usr/bin/systemctl";
  if (!fs::exists(real)) GTEST_SKIP() << "systemctl is not installed";
  // The fixture's PATH has no system folders, so the real program is linked into it.
  fs::create_symlink(real, bin / "systemctl");
  const auto r = execute("stop_service", {{"service", "vx-no-such-unit-4711"}});
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(),
            "No service named vx-no-such-unit-4711 (no unit vx-no-such-unit-4711.service).");
}

// Nothing is added to `bin`, so the lookup of systemctl fails. The message must name that cause
// instead of claiming that the service does not exist.
TEST_F(LinuxFixes, WithoutSystemctlServicesCannotBeStopped) {
  const auto r = execute("stop_service", {{"service", "cups"}});
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(), "systemctl is not available, so services cannot be stopped here.");
}

TEST_F(LinuxFixes, AutomaticUpdatesArePausedByTheElevatedChild) {
  stand_in("systemctl", SYSTEMCTL);
  set("VX_SYSTEM_UNITS", "apt-daily.timer apt-daily-upgrade.timer packagekit.service");
  // Without elevation the whole request is refused, and the loop below checks that no unit was
  // stopped along the way.
  const auto refused = native_pause_updates(false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, NativeOutcome::Kind::need_admin);
  EXPECT_EQ(refused->detail, "Stopping the automatic package updates needs administrator rights.");
  for (const std::string& c : calls()) EXPECT_EQ(c.find("[stop]"), std::string::npos) << c;
  ActionResult r;

  ::unlink((tmp.path() / "calls").c_str());
  set("VEXMOOR_ELEVATED", "1");
  r = execute("pause_windows_update");
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.detail_text(),
            "Paused automatic package updates (stopped apt-daily.timer, apt-daily-upgrade.timer "
            "and packagekit.service).");
  // The units are separated by spaces here, unlike the comma list in the detail text, so the hint
  // can be run as one command.
  EXPECT_EQ(r.undo_hint,
            "Start them again with: sudo systemctl start apt-daily.timer apt-daily-upgrade.timer "
            "packagekit.service");
  const auto c = calls();
  // The three stops come last, at indexes 3 to 5, after three earlier calls. A unit is thus
  // stopped only once those are through.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[3], "systemctl [stop] [apt-daily.timer]");
  EXPECT_EQ(c[4], "systemctl [stop] [apt-daily-upgrade.timer]");
  EXPECT_EQ(c[5], "systemctl [stop] [packagekit.service]");

  // Without PackageKit only the timers are stopped and named.
  set("VX_SYSTEM_UNITS", "apt-daily.timer apt-daily-upgrade.timer");
  // With two units the list is joined by "and" alone, without a comma.
  r = execute("pause_windows_update");
  EXPECT_EQ(r.detail_text(),
            "Paused automatic package updates (stopped apt-daily.timer and apt-daily-upgrade.timer).");
  set("VX_SYSTEM_UNITS", "");
  r = execute("pause_windows_update");
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(),
            "No automatic package updates to pause (apt-daily.timer, apt-daily-upgrade.timer and "
            "packagekit are not installed).");
}

// ------------------------------------------------------------ power plans

TEST_F(LinuxFixes, PowerPlansMapToPowerProfiles) {
  // `get` reports performance whatever was set before, so each undo hint must name performance,
  // even when that is also the new profile.
  stand_in("powerprofilesctl", "if [ \"$1\" = get ]; then echo performance; fi\nexit 0\n");
  struct Case {
    const char* plan;
    const char* profile;
  } cases[] = {{"Saver", "power-saver"}, {"balanced", "balanced"}, {"PERFORMANCE", "performance"}};
  // Plan names are matched without regard to case, but the detail text repeats the caller's
  // spelling: "Saver" sets power-saver and reports "Set power plan to Saver."
  for (const Case& c : cases) {
    ::unlink((tmp.path() / "calls").c_str());
    const auto r = execute("set_power_plan", {{"plan", c.plan}});
    EXPECT_EQ(r.status, ActionStatus::ok);
    EXPECT_EQ(r.detail_text(), std::string("Set power plan to ") + c.plan + ".");
    EXPECT_EQ(r.undo_hint, "Switch back with: powerprofilesctl set performance");
    // `get` must come before `set`; asked afterwards, the hint would name the profile just chosen.
    EXPECT_EQ(calls(), (std::vector<std::string>{"powerprofilesctl [get]",
                                                 std::string("powerprofilesctl [set] [") +
                                                     c.profile + "]"}));
  }
  // The default plan is balanced.
  ::unlink((tmp.path() / "calls").c_str());
  EXPECT_EQ(execute("set_power_plan").detail_text(), "Set power plan to balanced.");
  EXPECT_EQ(calls().back(), "powerprofilesctl [set] [balanced]");
}

TEST_F(LinuxFixes, PowerProfileFailuresAreClear) {
  auto r = execute("set_power_plan", {{"plan", "saver"}});
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(),
            "Power profiles are not available here: powerprofilesctl was not found (install "
            "power-profiles-daemon).");
  // `get` succeeds but prints nothing, and only `set` fails. An unknown current profile must not
  // prevent the switch from being tried, and the error shown is the one from `set`, without its
  // trailing newline.
  stand_in("powerprofilesctl",
           "if [ \"$1\" = set ]; then echo 'Failed to communicate with power-profiles-daemon' >&2; "
           "exit 1; fi\nexit 0\n");
  r = execute("set_power_plan", {{"plan", "saver"}});
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(), "Failed to communicate with power-profiles-daemon");
}

// The real power-profiles-daemon on a private bus standing in for the system
// bus: the profile in use is read, and without polkit the switch is refused
// for lack of rights, which offers the administrator retry.
TEST_F(LinuxFixes, TheRealPowerProfilesDaemonRefusesWithoutPolkit) {
  const char* daemon = "/usr/libexec/power-profiles-daemon";
  if (!fs::exists("/usr/bin/powerprofilesctl") || !fs::exists(daemon) ||
      !fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "power-profiles-daemon and dbus are installed by scripts/setup.sh";
  fs::create_symlink("/usr/bin/powerprofilesctl", bin / "powerprofilesctl");
  // powerprofilesctl is a Python script, so python3 must be found on the fixture's PATH too.
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  // --nofork keeps the bus as the direct child, so the signal at the end reaches it, and
  // --print-address=1 writes its address to standard output.
  testing::ChildProcess bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.wait_for_output("unix:", 20.0)) << bus.err();
  std::string address = bus.out();
  // Keeps the first line without its newline, which would otherwise become part of the address.
  address = address.substr(0, address.find('\n'));
  set("DBUS_SYSTEM_BUS_ADDRESS", address);
  testing::ChildProcess ppd(daemon, {});
  // Asks the daemon for the current profile. An empty string means the call failed, which the loop
  // below takes as not ready yet.
  auto profile = [&] {
    testing::ChildProcess get("/usr/bin/powerprofilesctl", {"get"});
    return get.wait(30.0) == 0 ? get.out() : std::string();
  };
  std::string before;
  // Tries up to 100 times with a pause of 100 ms between tries, because the daemon needs some time
  // to appear on the bus after it starts.
  for (int i = 0; i < 100 && before.empty(); ++i) {
    before = profile();
    if (before.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Fixes the starting point: the check after the refused switch compares against this same value.
  ASSERT_EQ(before, "balanced\n") << ppd.err();

  const auto r = execute("set_power_plan", {{"plan", "saver"}});
  EXPECT_EQ(r.status, ActionStatus::need_admin) << r.detail_text();
  EXPECT_NE(r.detail_text().find("Not Authorized"), std::string::npos) << r.detail_text();
  EXPECT_EQ(profile(), "balanced\n");
  // The daemon is stopped before the bus it is connected to.
  ppd.signal(SIGTERM);
  ppd.wait(10.0);
  bus.signal(SIGTERM);
  bus.wait(10.0);
}

// ---------------------------------------------------------------- indexer

TEST_F(LinuxFixes, TrackerIsPausedUntilResumed) {
  // The cookie for the hint has to come from the "Cookie is 17" line. The line before it also
  // holds a digit, the 3 in Tracker3, so taking the first number in the output would give a wrong
  // command.
  stand_in("tracker3",
           "echo 'Attempting to pause miner \u201corg.freedesktop.Tracker3.Miner.Files\u201d'\n"
           "echo '  Cookie is 17'\n");
  // Baloo is present as well, yet the record below holds the tracker3 call alone: Tracker is tried
  // first and its success ends the search.
  stand_in("balooctl");
  const auto r = execute("pause_wsearch");
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.detail_text(), "Paused the Tracker file indexer.");
  EXPECT_EQ(r.undo_hint,
            "Resume it with: tracker3 daemon --miner org.freedesktop.Tracker3.Miner.Files "
            "--resume 17");
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "tracker3 [daemon] [--miner] [org.freedesktop.Tracker3.Miner.Files] "
                         "[--pause] [Vexmoor: disk busy]"});
}

// The real Tracker: a private session bus, the file miner on it, and the
// pause the fix asks for seen in the miner's own list of pause reasons.
TEST_F(LinuxFixes, TheRealTrackerMinerIsPausedAndResumable) {
  const char* miner = "/usr/libexec/tracker-miner-fs-3";
  if (!fs::exists("/usr/bin/tracker3") || !fs::exists(miner) || !fs::exists("/usr/bin/dbus-daemon"))
    GTEST_SKIP() << "tracker, tracker-miner-fs and dbus are installed by scripts/setup.sh";
  fs::create_symlink("/usr/bin/tracker3", bin / "tracker3");
  testing::ChildProcess bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.wait_for_output("unix:", 20.0)) << bus.err();
  std::string address = bus.out();
  address = address.substr(0, address.find('\n'));
  set("DBUS_SESSION_BUS_ADDRESS", address);
  set("DISPLAY", std::nullopt);
  testing::ChildProcess files(miner, {}, {{"HOME", home.string()}});
  // Returns the standard output whatever the exit status, so callers judge by the text and a
  // failed call looks like one without the expected words.
  auto tracker = [&](std::vector<std::string> args) {
    testing::ChildProcess t("/usr/bin/tracker3", args);
    t.wait(30.0);
    return t.out();
  };
  // The miner owns its bus name once it has started.
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    running = tracker({"daemon", "--list-miners-running"}).find("Miner.Files") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(running) << files.err();

  const auto r = execute("pause_wsearch");
  ASSERT_EQ(r.status, ActionStatus::ok) << r.detail_text();
  EXPECT_EQ(r.detail_text(), "Paused the Tracker file indexer.");
  // Looks for the reason in the miner's own list, so the pause is confirmed by the miner and not
  // just by the fix's report.
  EXPECT_NE(tracker({"daemon", "--pause-details"}).find("Vexmoor: disk busy"), std::string::npos);
  // The hint's own command ends the pause.
  const std::string hint = r.undo_hint.value_or("");
  const std::string prefix = "Resume it with: tracker3 daemon --miner org.freedesktop.Tracker3.Miner.Files --resume ";
  // Must hold before the cookie is cut out, since substr throws when the hint is shorter than the
  // prefix.
  ASSERT_TRUE(hint.starts_with(prefix)) << hint;
  const std::string cookie = hint.substr(prefix.size());
  // The digit check below also passes for an empty string, so emptiness is ruled out first.
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find_first_not_of("0123456789"), std::string::npos) << cookie;
  tracker({"daemon", "--miner", "org.freedesktop.Tracker3.Miner.Files", "--resume", cookie});
  EXPECT_EQ(tracker({"daemon", "--pause-details"}).find("Vexmoor: disk busy"), std::string::npos);
  files.signal(SIGTERM);
  files.wait(10.0);
  bus.signal(SIGTERM);
  bus.wait(10.0);
}

// Goes through the fallback in three steps: Tracker missing, Tracker failing, and both failing.
TEST_F(LinuxFixes, BalooIsSuspendedWhenTrackerIsAbsentOrFails) {
  stand_in("balooctl");
  auto r = execute("pause_wsearch");
  EXPECT_EQ(r.status, ActionStatus::ok);
  EXPECT_EQ(r.detail_text(), "Paused the Baloo file indexer.");
  EXPECT_EQ(r.undo_hint, "Resume it with: balooctl resume");
  EXPECT_EQ(calls(), std::vector<std::string>{"balooctl [suspend]"});

  // Tracker is now installed but fails, and Baloo still works, so the result must be the same as
  // without Tracker.
  stand_in("tracker3", "echo 'No miner is running' >&2; exit 1\n");
  EXPECT_EQ(execute("pause_wsearch").detail_text(), "Paused the Baloo file indexer.");
  stand_in("balooctl", "echo 'Baloo is disabled' >&2; exit 1\n");
  r = execute("pause_wsearch");
  EXPECT_EQ(r.status, ActionStatus::error);
  // When both fail, each program's error text is kept behind its name and the two are joined by a
  // space, so neither cause is lost.
  EXPECT_EQ(r.detail_text(),
            "Could not pause the file indexer. Tracker: No miner is running Baloo: Baloo is "
            "disabled");
}

TEST_F(LinuxFixes, WithoutAnIndexerThereIsNothingToPause) {
  const auto r = execute("pause_wsearch");
  EXPECT_EQ(r.status, ActionStatus::error);
  EXPECT_EQ(r.detail_text(),
            "No file indexer to pause: neither Tracker (tracker3) nor Baloo (balooctl) is "
            "installed.");
  // With nothing paused there is no specific command to offer, so the result carries the general
  // hint registered for the action.
  EXPECT_EQ(r.undo_hint, std::string(actions::get_action("pause_wsearch")->undo_hint));
}

}  // namespace
}  // namespace vexmoor::platform
