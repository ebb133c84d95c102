// Where the board runs and what its environment says, resolved once.
//
// Packaged or source run: the build decides. CMake's option VEXMOOR_PACKAGED
// (-DVEXMOOR_PACKAGED=ON for installer builds) becomes the compile definition
// VEXMOOR_PACKAGED=0/1, read here as `FROZEN`. A packaged program finds its
// files beside its executable; a source run uses the checkout that it was
// built from (the compile definition VEXMOOR_SOURCE_DIR, or, when that folder
// is gone, the parent of the executable's folder: build/vexmoor -> checkout).
//
// `current()` resolves everything on first use (loading ".env" in source
// runs, applying "config.json", creating the data directory, copying the
// legacy database) and the values then stay fixed for the process. Only the
// cloud address is read afresh by `cloud_url()`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef VEXMOOR_PACKAGED
#define VEXMOOR_PACKAGED 0
#endif

namespace vexmoor::config {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ constants

inline constexpr bool FROZEN = VEXMOOR_PACKAGED != 0;

inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr std::string_view PUBLIC_HOST = "localhost";
inline constexpr int PORT = 8765;
inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view LLM_SKU = "llm_run";
inline constexpr double SAMPLE_INTERVAL_S = 1.0;
inline constexpr int ROLLUP_SECONDS = 60;
inline constexpr int BASELINE_DAYS = 14;
inline constexpr int HEARTBEAT_SECONDS = 480;
inline constexpr int INVESTIGATION_COOLDOWN_S = 480;
inline constexpr int DEEP_CONFIRM_TTL_S = 300;
inline constexpr int DESK_ROUNDS = 3;

inline constexpr std::string_view DEFAULT_OPENROUTER_MODEL = "anthropic/claude-sonnet-4";
inline constexpr std::string_view DEFAULT_ZORBEL_BILLING_URL = "http://127.0.0.1:8090";
inline constexpr std::string_view DEFAULT_CHECKOUT_PROVIDER = "razorpay";

// The keys a public "config.json" may fill, in the order they are applied.
inline constexpr std::string_view PUBLIC_KEYS[] = {
    "VEXMOOR_CLOUD_URL",      "FIREBASE_PROJECT_ID",       "SUPPORT_EMAIL",
    "VITE_FIREBASE_API_KEY",  "VITE_FIREBASE_AUTH_DOMAIN", "VITE_FIREBASE_PROJECT_ID",
    "VITE_FIREBASE_APP_ID",
};

inline constexpr std::string_view MISSING_CLOUD_MESSAGE =
    "This install is missing VEXMOOR_CLOUD_URL. Rebuild with that value baked into the "
    "freeze, or set it in the environment.";

// ------------------------------------------------------------- resolved values

// Everything fixed at start. Member names follow the names used across the
// code base (`config::current().DATA_DIR`).
struct Config {
  bool FROZEN = false;
  fs::path ROOT;         // package root
  fs::path SOURCE_ROOT;  // source root
  fs::path DATA_DIR;
  fs::path DB_PATH;                // DATA_DIR/app.db (legacy machine-wide database)
  fs::path BOOT_DB_PATH;           // DATA_DIR/boot.db
  fs::path LEGACY_CLAIMED_MARKER;  // DATA_DIR/legacy_claimed
  fs::path WEB_DIST;               // ROOT/web/dist

  std::string VEXMOOR_DATA_DIR;
  std::string VEXMOOR_CLOUD_URL;  // as read at start, without trailing "/"
  std::string OPENROUTER_API_KEY;
  std::string OPENROUTER_MODEL;
  std::string FIREBASE_PROJECT_ID;
  std::string GOOGLE_APPLICATION_CREDENTIALS;  // always empty when FROZEN
  std::string ZORBEL_BILLING_URL;
  std::string ZORBEL_BILLING_API_KEY;  // always empty when FROZEN
  std::string BILLING_CHECKOUT_PROVIDER;
  std::string SENTRY_DSN;
  std::string SUPPORT_EMAIL;
  std::string VITE_FIREBASE_API_KEY;
  std::string VITE_FIREBASE_AUTH_DOMAIN;
  std::string VITE_FIREBASE_PROJECT_ID;
  std::string VITE_FIREBASE_APP_ID;
};

// How to resolve; the defaults describe this process. Tests give other roots
// or the other kind of run.
struct ResolveOptions {
  bool frozen = FROZEN;
  std::optional<fs::path> package_root;  // default: package_root()
  std::optional<fs::path> source_root;   // default: source_root()
};

// The process's configuration, resolved on first call (thread-safe).
// Failure to create the data directory or to copy the legacy database throws
// from the first call; main lets that end the process.
const Config& current();

// Resolves again from the process environment as it is now, with all side
// effects (".env", "config.json", data directory). Does not touch current().
Config resolve(const ResolveOptions& opts = {});

// Makes `c` the process's configuration (tests; call before other threads
// read it). Earlier references stay valid.
void set_current(Config c);

// --------------------------------------------------------------- operations

// The executable's folder (from /proc/self/exe or the platform equivalent).
fs::path executable_dir();
fs::path package_root(bool frozen = FROZEN);
fs::path source_root(bool frozen = FROZEN);

// Loads KEY=VALUE lines of a ".env" file into the environment; variables that
// exist already are kept. A missing file is no error. Returns how many were set.
int load_dotenv(const fs::path& file);

// Fills unset or blank environment variables of PUBLIC_KEYS from the first
// existing candidate file. Without `paths`, the candidates of this run.
void apply_public_config(const std::optional<std::vector<fs::path>>& paths = std::nullopt,
                         const ResolveOptions& opts = {});

// The data directory, created if missing (legacy copy in source runs).
fs::path compute_data_dir(const ResolveOptions& opts = {});

// Folder name of a user id: trimmed, Unicode letters and numbers, "-" and "_"
// kept, every other code point (or invalid UTF-8 byte) one "_"; "_empty"
// when nothing is left.
std::string safe_uid(std::string_view uid);

// DATA_DIR/users/<safe uid> and its "app.db"; `data_dir` empty means
// current().DATA_DIR. They create nothing.
fs::path user_db_dir(std::string_view uid, const fs::path& data_dir = {});
fs::path user_db_path(std::string_view uid, const fs::path& data_dir = {});

// VEXMOOR_CLOUD_URL as set at this moment (even if set to empty), trimmed and
// without trailing "/"; the start value when the variable is not set at all.
std::string cloud_url();
bool uses_cloud();

// Packaged runs without a cloud address print MISSING_CLOUD_MESSAGE to
// standard error and exit with status 1. Source runs: nothing.
void assert_prod_config();
void assert_prod_config(bool frozen);

// ---------------------------------------------------------------- utilities

std::string trim(std::string_view s);
// The variable's value, trimmed; empty when unset.
std::string env(const char* name);
// True when the variable is unset or blank.
bool env_blank(const char* name);

// Sets an environment variable (replacing it).
void set_env(const std::string& name, const std::string& value);

// Platform facility: the user's home folder and the default data directory
// when VEXMOOR_DATA_DIR is not given.
fs::path home_dir();
fs::path default_data_dir();
// Copies access and modification times of `from` onto `to`.
void copy_file_times(const fs::path& from, const fs::path& to);

}  // namespace vexmoor::config
