/*
 * Checks how settings are gathered from the process environment, a .env file and config.json, and
 * how the data directory and the per-user paths are derived from them. The loaders write what they
 * find into the environment and leave values already there alone, so whichever source runs first
 * wins. Because that environment is shared by the whole process, tests change it through
 * ScopedEnv, which puts the old values back. The fixture adds a fresh temporary directory and
 * starts with the public keys unset. The last tests cover the cloud address and the startup check
 * that ends a packaged run without one.
 */
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/machine_counters.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cfg = vexmoor::config;
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
  return vexmoor::testing::make_temp_dir("vx-config");
}

// Creates the parent folders first, so a test can name a nested path directly. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before the caller
// reads it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> getenv_opt(const char* n) { return vexmoor::platform::get_env(n); }

// Sets or unsets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The old value has to be recorded before the change, or the destructor would restore the test's
  // own value. Returning the object lets calls be chained.
  ScopedEnv& set(const std::string& k, const std::string& v) {
    remember(k);
    vexmoor::platform::set_env(k.c_str(), v.c_str());
    return *this;
  }
  // The user's home, as each system names it (HOME; USERPROFILE and
  // LOCALAPPDATA on Windows).
  ScopedEnv& home(const fs::path& h) {
    return set("HOME", h.string())
        .set("USERPROFILE", h.string())
        .set("LOCALAPPDATA", (h / "AppData" / "Local").string());
  }
  // Also serves to register a variable that the code under test will set by itself: once it is
  // remembered here, the destructor undoes that write too.
  ScopedEnv& unset(const std::string& k) {
    remember(k);
    vexmoor::platform::unset_env(k.c_str());
    return *this;
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) vexmoor::platform::set_env(k.c_str(), v->c_str());
      else vexmoor::platform::unset_env(k.c_str());
    }
  }

 private:
  // Only the first call for a name records anything. If a test unsets a variable and later sets
  // it, the second call must not replace the saved value with the unset state made by the first.
  // An empty optional means the variable did not exist, which differs from an empty string.
  void remember(const std::string& k) {
    if (!saved_.count(k)) saved_[k] = getenv_opt(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  // Unsetting the public keys keeps values from the developer's shell out of the tests, and it
  // registers each key, so that whatever apply_public_config writes is rolled back when env is
  // destroyed.
  void SetUp() override {
    tmp = make_temp_dir();
    for (auto k : cfg::PUBLIC_KEYS) env.unset(std::string(k));
  }
  void TearDown() override { fs::remove_all(tmp); }
  fs::path tmp;
  // Destroyed with the fixture, after TearDown has removed tmp, so the variables keep their test
  // values during the removal.
  ScopedEnv env;
};

}  // namespace

// ------------------------------------------------------------------ safe uid

TEST(SafeUid, KeepsLettersDigitsDashUnderscoreAndReplacesEachOtherCharacterOnce) {
  struct Case {
    std::string in, out;
  };
  // Trimming comes before replacement: outer spaces vanish instead of turning into underscores,
  // and text that is blank after the trim becomes _empty. Replacement counts characters, not
  // bytes, so the four-byte emoji gives a single underscore.
  const Case cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"   ", "_empty"},
      {"", "_empty"},
      {"ab/cd/..ef", "ab_cd___ef"},     // two slashes, two dots: four underscores
      {"  user@example.com \t", "user_example_com"},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},                     // Jürgen
      {"\xE6\x9D\x8E\xE9\x9B\xB7", "\xE6\x9D\x8E\xE9\x9B\xB7"},  // CJK letters
      {"\xD9\xA3x", "\xD9\xA3x"},                             // Arabic-Indic digit three
      {"a\xF0\x9F\x98\x80" "b", "a_b"},                         // emoji is one character
      {"e\xCC\x81", "e_"},                                    // combining accent is no letter
      {"a\xFF" "b", "a_b"},                                   // invalid byte
      {"a\xC3", "a_"},                                        // truncated sequence
      {"\xC2\xA0id\xE3\x80\x80", "id"},                       // Unicode spaces are trimmed
      {"a b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::safe_uid(c.in), c.out) << c.in;
}

TEST(SafeUid, UserPathsUseTheGivenDataDirAndCreateNothing) {
  fs::path base = make_temp_dir();
  // The blank id still gets a folder of its own, _empty, rather than collapsing into the users
  // folder itself.
  EXPECT_EQ(cfg::user_db_dir(" \t ", base), base / "users" / "_empty");
  EXPECT_EQ(cfg::user_db_path("u/1", base), base / "users" / "u_1" / "app.db");
  EXPECT_FALSE(fs::exists(base / "users"));
  fs::remove_all(base);
}

TEST(SafeUid, DefaultDataDirIsTheResolvedOne) {
  EXPECT_EQ(cfg::user_db_dir("abc"), cfg::current().DATA_DIR / "users" / "abc");
}

// ------------------------------------------------------------------ config.json

TEST_F(ConfigTest, PublicConfigFillsUnsetAndBlankVariablesButEnvironmentWins) {
  write_file(tmp / "config.json",
             R"({"SUPPORT_EMAIL": "file@x", "FIREBASE_PROJECT_ID": "  proj  ",
                 "VITE_FIREBASE_APP_ID": 42, "VITE_FIREBASE_API_KEY": "",
                 "VITE_FIREBASE_AUTH_DOMAIN": 1.5,
                 "VITE_FIREBASE_PROJECT_ID": false, "VEXMOOR_CLOUD_URL": null,
                 "OPENROUTER_API_KEY": "not-public"})");
  // A variable holding only spaces counts as unset, so the file's project id fills it, trimmed to
  // proj. Numbers are stored as text, while an empty string, false and null leave their variables
  // unset. OPENROUTER_API_KEY is cleared by hand because SetUp covers only the public keys.
  env.set("SUPPORT_EMAIL", "env@x").set("FIREBASE_PROJECT_ID", "   ").unset("OPENROUTER_API_KEY");
  cfg::apply_public_config(std::vector<fs::path>{tmp / "config.json"});
  EXPECT_EQ(getenv_opt("SUPPORT_EMAIL"), "env@x");
  EXPECT_EQ(getenv_opt("FIREBASE_PROJECT_ID"), "proj");
  EXPECT_EQ(getenv_opt("VITE_FIREBASE_APP_ID"), "42");
  EXPECT_EQ(getenv_opt("VITE_FIREBASE_AUTH_DOMAIN"), "1.5");
  EXPECT_EQ(getenv_opt("VITE_FIREBASE_API_KEY"), std::nullopt);
  EXPECT_EQ(getenv_opt("VITE_FIREBASE_PROJECT_ID"), std::nullopt);
  EXPECT_EQ(getenv_opt("VEXMOOR_CLOUD_URL"), std::nullopt);
  EXPECT_EQ(getenv_opt("OPENROUTER_API_KEY"), std::nullopt);  // not a public key
}

TEST_F(ConfigTest, OnlyTheFirstExistingCandidateIsUsed) {
  write_file(tmp / "b" / "config.json", R"({"SUPPORT_EMAIL": "second@x"})");
  write_file(tmp / "a" / "config.json", R"({"FIREBASE_PROJECT_ID": "first"})");
  // The missing path is passed over, then the search ends at a/config.json. Files are not merged,
  // so the SUPPORT_EMAIL in b stays unread although a lacks it.
  cfg::apply_public_config(
      std::vector<fs::path>{tmp / "missing.json", tmp / "a" / "config.json", tmp / "b" / "config.json"});
  EXPECT_EQ(getenv_opt("FIREBASE_PROJECT_ID"), "first");
  EXPECT_EQ(getenv_opt("SUPPORT_EMAIL"), std::nullopt);
}

TEST_F(ConfigTest, MalformedOrNonObjectConfigIsIgnored) {
  // Covers broken JSON, valid JSON of the wrong type and an empty file. Each must leave the
  // environment as it was and throw nothing.
  for (std::string text : {"{not json", "[\"SUPPORT_EMAIL\"]", "\"x\"", ""}) {
    write_file(tmp / "config.json", text);
    cfg::apply_public_config(std::vector<fs::path>{tmp / "config.json"});
    EXPECT_EQ(getenv_opt("SUPPORT_EMAIL"), std::nullopt) << text;
  }
}

TEST_F(ConfigTest, PackagedRunPrefersThePackageRootEvenWhenItLacksTheKey) {
  fs::path pkg = tmp / "pkg", exe = tmp / "exe";
  write_file(pkg / "config.json", R"({"FIREBASE_PROJECT_ID": "p"})");
  write_file(exe / "config.json", R"({"SUPPORT_EMAIL": "beside-exe@x"})");
  cfg::ResolveOptions o{.frozen = true, .package_root = pkg, .source_root = exe};
  // Without an explicit list the candidates come from the options. The package root's file exists
  // and so ends the search, even though only the other file has SUPPORT_EMAIL.
  cfg::apply_public_config(std::nullopt, o);
  EXPECT_EQ(getenv_opt("SUPPORT_EMAIL"), std::nullopt);
  EXPECT_EQ(getenv_opt("FIREBASE_PROJECT_ID"), "p");
  // A source run looks at the source root first.
  env.unset("FIREBASE_PROJECT_ID");
  o.frozen = false;
  cfg::apply_public_config(std::nullopt, o);
  EXPECT_EQ(getenv_opt("SUPPORT_EMAIL"), "beside-exe@x");
}

// ------------------------------------------------------------------ .env

TEST_F(ConfigTest, DotenvLoadsValuesWithoutReplacingTheEnvironment) {
  write_file(tmp / ".env",
             "# comment\n"
             "VX_T_PLAIN=plain value # trailing comment\n"
             "export VX_T_EXPORTED=yes\n"
             "VX_T_SINGLE='a # b'\n"
             "VX_T_DOUBLE=\"line\\nnext\"\n"
             "VX_T_KEEP=from-file\n"
             "NOT A LINE\n"
             "VX_T_EMPTY=\n"
             "VX_T_HASH=#starts-with-hash\n");
  // Besides clearing the names, this registers them, so the values load_dotenv writes do not leak
  // into later tests.
  env.unset("VX_T_PLAIN").unset("VX_T_EXPORTED").unset("VX_T_SINGLE").unset("VX_T_DOUBLE")
      .set("VX_T_KEEP", "from-env").unset("VX_T_EMPTY").unset("VX_T_HASH");
  // Seven lines are assignments, but VX_T_KEEP is already set and is not counted, which leaves
  // six. VX_T_EMPTY does count: it is set to an empty string.
  EXPECT_EQ(cfg::load_dotenv(tmp / ".env"), 6);
  EXPECT_EQ(getenv_opt("VX_T_HASH"), "#starts-with-hash");  // a value, not a comment
  EXPECT_EQ(getenv_opt("VX_T_PLAIN"), "plain value");
  EXPECT_EQ(getenv_opt("VX_T_EXPORTED"), "yes");
  EXPECT_EQ(getenv_opt("VX_T_SINGLE"), "a # b");
  EXPECT_EQ(getenv_opt("VX_T_DOUBLE"), "line\nnext");
  EXPECT_EQ(getenv_opt("VX_T_KEEP"), "from-env");
  EXPECT_EQ(getenv_opt("VX_T_EMPTY"), "");
  EXPECT_EQ(cfg::load_dotenv(tmp / "missing.env"), 0);
}

// ------------------------------------------------------------------ data dir

TEST_F(ConfigTest, DataDirOverrideExpandsHomeAndSkipsLegacyCopy) {
  fs::path home = tmp / "home", root = tmp / "checkout";
  write_file(root / "data" / "app.db", "legacy");
  // The override is trimmed before the tilde is expanded, so the leading spaces do not hide it.
  env.home(home).set("VEXMOOR_DATA_DIR", "  ~/boards/one  ");
  fs::path dir = cfg::compute_data_dir({.frozen = false, .source_root = root});
  EXPECT_EQ(dir, home / "boards" / "one");
  EXPECT_TRUE(fs::is_directory(dir));
  // The source root does hold a database, but it is copied only into the default directory, not
  // into one chosen by the override.
  EXPECT_FALSE(fs::exists(dir / "app.db"));
}

TEST_F(ConfigTest, DefaultDataDirCopiesLegacyDatabaseOnceKeepingTimes) {
  fs::path home = tmp / "home", root = tmp / "checkout";
  fs::path legacy = root / "data" / "app.db";
  write_file(legacy, "legacy-db");
  // Moves the file's time two days back, so a copy stamped with the present time could not pass
  // the comparison below.
  auto old_time = fs::last_write_time(legacy) - std::chrono::hours(48);
  fs::last_write_time(legacy, old_time);
  env.home(home).unset("VEXMOOR_DATA_DIR");

  fs::path dir = cfg::compute_data_dir({.frozen = false, .source_root = root});
  // The expected default depends on the platform; home() has pointed the variables for both
  // layouts into the temporary tree, so the real user folder is not touched.
  EXPECT_EQ(dir, vexmoor::platform::machine_counters_native()
                     ? home / "AppData" / "Local" / "Vexmoor"
                     : home / ".local" / "share" / "vexmoor");
  ASSERT_TRUE(fs::exists(dir / "app.db"));
  EXPECT_EQ(read_text(dir / "app.db"), "legacy-db");
  EXPECT_EQ(fs::last_write_time(dir / "app.db"), old_time);

  write_file(dir / "app.db", "newer");  // an existing database is never replaced
  cfg::compute_data_dir({.frozen = false, .source_root = root});
  EXPECT_EQ(read_text(dir / "app.db"), "newer");
}

TEST_F(ConfigTest, PackagedRunNeverCopiesLegacyData) {
  fs::path home = tmp / "home", root = tmp / "checkout";
  write_file(root / "data" / "app.db", "legacy-db");
  env.home(home).unset("VEXMOOR_DATA_DIR");
  // Apart from the frozen flag this is the setup that copies the database in the test above. The
  // directory itself is still created.
  fs::path dir = cfg::compute_data_dir({.frozen = true, .source_root = root});
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "app.db"));
}

TEST_F(ConfigTest, DataDirThatCannotBeCreatedFails) {
  // A regular file stands where a parent folder is needed, so creation fails, and the error must
  // reach the caller instead of being swallowed.
  write_file(tmp / "file", "x");
  env.set("VEXMOOR_DATA_DIR", (tmp / "file" / "sub").string());
  EXPECT_THROW(cfg::compute_data_dir({}), fs::filesystem_error);
}

// ------------------------------------------------------------------ resolve

TEST_F(ConfigTest, ResolveReadsDotenvThenConfigJsonAndDerivesPaths) {
  fs::path root = tmp / "checkout";
  write_file(root / ".env", "SUPPORT_EMAIL=dotenv@x\nVEXMOOR_CLOUD_URL=https://cloud.example/api//\n"
                            "ZORBEL_BILLING_API_KEY=zk\nBILLING_CHECKOUT_PROVIDER=   \n");
  write_file(root / "config.json", R"({"SUPPORT_EMAIL": "json@x", "FIREBASE_PROJECT_ID": "fp"})");
  // The data directory override keeps resolve out of the user's home. The unset names let the .env
  // values and the built-in defaults show through.
  env.set("VEXMOOR_DATA_DIR", (tmp / "data").string())
      .unset("ZORBEL_BILLING_API_KEY").unset("BILLING_CHECKOUT_PROVIDER")
      .unset("OPENROUTER_MODEL").unset("ZORBEL_BILLING_URL");
  cfg::Config c = cfg::resolve({.frozen = false, .package_root = root, .source_root = root});
  EXPECT_FALSE(c.FROZEN);
  // Both files give this key. The .env is applied first, and config.json then finds the variable
  // taken; it supplies only the project id.
  EXPECT_EQ(c.SUPPORT_EMAIL, "dotenv@x");
  EXPECT_EQ(c.FIREBASE_PROJECT_ID, "fp");
  // Both trailing slashes are removed, so a path can be appended with a single slash.
  EXPECT_EQ(c.VEXMOOR_CLOUD_URL, "https://cloud.example/api");
  EXPECT_EQ(c.ZORBEL_BILLING_API_KEY, "zk");
  // The .env line holds only spaces, which counts as no value, so the default applies.
  EXPECT_EQ(c.BILLING_CHECKOUT_PROVIDER, "razorpay");
  EXPECT_EQ(c.OPENROUTER_MODEL, "anthropic/claude-sonnet-4");
  EXPECT_EQ(c.ZORBEL_BILLING_URL, "http://127.0.0.1:8090");
  EXPECT_EQ(c.DATA_DIR, tmp / "data");
  EXPECT_EQ(c.BOOT_DB_PATH, tmp / "data" / "boot.db");
  EXPECT_EQ(c.DB_PATH, tmp / "data" / "app.db");
  EXPECT_EQ(c.LEGACY_CLAIMED_MARKER, tmp / "data" / "legacy_claimed");
  EXPECT_EQ(c.WEB_DIST, root / "web" / "dist");
}

TEST_F(ConfigTest, PackagedResolveSkipsDotenvAndForcesSecretsEmpty) {
  fs::path root = tmp / "pkg";
  write_file(root / ".env", "SUPPORT_EMAIL=dotenv@x\n");
  env.set("VEXMOOR_DATA_DIR", (tmp / "data").string())
      .set("GOOGLE_APPLICATION_CREDENTIALS", "/creds.json")
      .set("ZORBEL_BILLING_API_KEY", "zk");
  cfg::Config c = cfg::resolve({.frozen = true, .package_root = root, .source_root = root});
  EXPECT_TRUE(c.FROZEN);
  EXPECT_EQ(c.SUPPORT_EMAIL, "");
  // Both values are present in the environment, yet a packaged run must report them as empty.
  EXPECT_EQ(c.GOOGLE_APPLICATION_CREDENTIALS, "");
  EXPECT_EQ(c.ZORBEL_BILLING_API_KEY, "");
}

// ------------------------------------------------------------------ cloud

TEST_F(ConfigTest, CloudUrlIsReadLive) {
  cfg::Config c = cfg::current();
  c.VEXMOOR_CLOUD_URL = "https://start.example";
  cfg::set_current(c);
  env.unset("VEXMOOR_CLOUD_URL");
  // The stored config is the fallback only while the variable is unset.
  EXPECT_EQ(cfg::cloud_url(), "https://start.example");
  env.set("VEXMOOR_CLOUD_URL", " https://live.example/ ");
  EXPECT_EQ(cfg::cloud_url(), "https://live.example");
  EXPECT_TRUE(cfg::uses_cloud());
  // Set but empty is a deliberate answer: it turns the cloud off and does not fall back to the
  // stored address.
  env.set("VEXMOOR_CLOUD_URL", "");
  EXPECT_EQ(cfg::cloud_url(), "");
  EXPECT_FALSE(cfg::uses_cloud());
}

TEST(AssertProdConfig, SourceRunDoesNothing) {
  ScopedEnv env;
  // With this value a packaged run would stop, so returning normally shows that the flag alone
  // skips the check.
  env.set("VEXMOOR_CLOUD_URL", "");
  cfg::assert_prod_config(false);
  SUCCEED();
}

TEST(AssertProdConfigDeathTest, PackagedRunWithoutCloudStops) {
  // In this style the child process runs the test binary anew and repeats the test up to the
  // EXPECT_EXIT statement, so the environment set just before it is in place there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env;
  env.set("VEXMOOR_CLOUD_URL", "  ");
  // The text is a regular expression matched against the child's error output, hence the escaped
  // dots.
  EXPECT_EXIT(cfg::assert_prod_config(true), ::testing::ExitedWithCode(1),
              "This install is missing VEXMOOR_CLOUD_URL\\. Rebuild with that value baked into "
              "the freeze, or set it in the environment\\.");
  env.set("VEXMOOR_CLOUD_URL", "https://c.example");
  cfg::assert_prod_config(true);  // returns
}
