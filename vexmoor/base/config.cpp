/*
 * Works out the settings of the process and the places of its files. resolve fills the environment
 * from .env and config.json, settles the data folder, and then reads the variables into a Config.
 * The order matters, because the environment is the channel between these steps: whatever an
 * earlier source has set, a later one leaves alone. current resolves once on first use and then
 * hands out the same object until set_current replaces it; the uid paths and the cloud check build
 * on it.
 */
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::config {

namespace json = boost::json;

// ------------------------------------------------------------------ utilities

std::string trim(std::string_view s) { return std::string(text::trim_ascii(s)); }

// An unset variable and one holding only blanks both read as empty, so callers cannot tell them
// apart here.
std::string env(const char* name) { return trim(platform::get_env(name).value_or("")); }

bool env_blank(const char* name) { return env(name).empty(); }

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A variable that is set but blank gets the fallback too, not an empty value.
std::string env_or(const char* name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}



// Gives a config.json value the text form it will have as an environment variable. Arrays, objects
// and null fall through to their JSON text.
std::string as_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return v.get_bool() ? "True" : "False";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: {
      // Shortest round-trip form with a ".0" on whole numbers (1.5, 2.0,
      // 1e+20), not the serializer's "1.5E0".
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      std::string s(buf, ec == std::errc() ? end : buf);
      // Looking for "." and "e" finds fractions and exponents, and "n" covers "inf" and "nan". So
      // 2.0, printed as "2", becomes "2.0", while "1e+20" stays as it is.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    default: return json::serialize(v);
  }
}

// ---------------------------------------------------------------- .env

// Parses one value: quoted ('...' literal, "..." with escapes) or bare
// (an inline " #" starts a comment).
std::string dotenv_value(std::string_view raw) {
  std::string v = trim(raw);
  if (v.size() >= 2 && v.front() == '\'' ) {
    // Whatever follows the closing quote is dropped. Without a closing quote the value falls
    // through to the bare rules and keeps its opening quote.
    auto end = v.find('\'', 1);
    if (end != std::string::npos) return v.substr(1, end - 1);
  }
  if (v.size() >= 2 && v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      // An unknown escape keeps its backslash, so "\d" stays two characters. A backslash that ends
      // the text has nothing to escape and is copied as it is.
      if (c == '\\' && i + 1 < v.size()) {
        char e = v[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    return out;  // unterminated: take the rest
  }
  // The "#" needs a blank before it to start a comment: "abc #x" gives "abc", but "a#b" is kept
  // whole.
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A "#" that opens the value is part of it ("KEY=#abc" is "#abc").
    if (v[i] == '#' && i > 0 && (v[i - 1] == ' ' || v[i - 1] == '\t')) return trim(v.substr(0, i));
  }
  return v;
}

// The one Config that current() hands out; replaced ones are kept alive so
// that references already given out stay valid.
struct Holder {
  std::mutex mu;
  std::vector<std::unique_ptr<Config>> all;
  Config* now = nullptr;
};
Holder& holder() {
  // Allocated once and never destroyed, so references from current() remain usable even while
  // static objects are torn down at exit.
  static Holder* h = new Holder();
  return *h;
}

}  // namespace

// --------------------------------------------------------------- platform

fs::path executable_dir() {
  try {
    return platform::own_executable().parent_path();
  } catch (const std::exception&) {
    return fs::current_path();
  }
}

fs::path home_dir() { return platform::home_dir(); }
fs::path default_data_dir() { return platform::default_data_dir(); }
void set_env(const std::string& name, const std::string& value) { platform::set_env(name, value); }
void copy_file_times(const fs::path& from, const fs::path& to) {
  platform::copy_file_times(from, to);
}

// --------------------------------------------------------------- roots

fs::path package_root(bool frozen) {
  // A frozen build finds its files beside the executable; otherwise the package and the source
  // tree share one root.
  if (frozen) return executable_dir();
  return source_root(false);
}

fs::path source_root(bool frozen) {
  if (frozen) return executable_dir();
#ifdef VEXMOOR_SOURCE_DIR
  {
    std::error_code ec;
    fs::path built_from(VEXMOOR_SOURCE_DIR);
    // The path compiled in may not exist on the machine that runs the program, so it counts only
    // if it still holds a "vexmoor" folder. The error_code form turns a failed check into "no"
    // instead of an exception.
    if (fs::is_directory(built_from / "vexmoor", ec)) return built_from;
  }
#endif
  return executable_dir().parent_path();
}

// --------------------------------------------------------------- .env

int load_dotenv(const fs::path& file) {
  // A missing or unreadable file is no error: it simply sets nothing.
  auto text = read_file(file);
  if (!text) return 0;
  std::istringstream in(*text);
  std::string line;
  int set = 0;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(std::string_view(t).substr(7));
    // Splits at the first "=", so "A=b=c" sets A to "b=c". A line without "=" is skipped.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    // A NUL would cut the name short (or to nothing) on its way to setenv.
    if (key.empty() || key.find_first_of(std::string_view(" \t\0", 3)) != std::string::npos)
      continue;
    std::string value = dotenv_value(std::string_view(t).substr(eq + 1));
    // This also settles duplicates within the file: the first line sets the key, and later ones
    // find it already there.
    if (platform::get_env(key)) continue;  // the environment wins
    set_env(key, value);
    ++set;
  }
  return set;
}

// --------------------------------------------------------------- config.json

void apply_public_config(const std::optional<std::vector<fs::path>>& paths,
                         const ResolveOptions& opts) {
  std::vector<fs::path> candidates;
  if (paths) {
    candidates = *paths;
  } else {
    fs::path pkg = opts.package_root.value_or(package_root(opts.frozen));
    fs::path src = opts.source_root.value_or(source_root(opts.frozen));
    // The two places are searched in opposite orders, so a frozen build prefers the file shipped
    // in its package and a source run the one in the source tree.
    if (opts.frozen) candidates = {pkg / "config.json", src / "config.json"};
    else candidates = {src / "config.json", pkg / "config.json"};
  }
  std::optional<fs::path> chosen;
  // Only the first existing file is used. If it turns out unreadable or is not a JSON object, the
  // function gives up without trying the next candidate.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return;
  auto text = read_file(*chosen);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return;
  const auto& obj = doc->get_object();
  // Only the names in PUBLIC_KEYS are taken over; other members of the file are ignored, so it
  // cannot set arbitrary variables.
  for (auto key : PUBLIC_KEYS) {
    auto it = obj.find(key);
    if (it == obj.end() || !truthy(it->value())) continue;
    std::string name(key);
    // Unlike load_dotenv, this also fills a variable that exists but is blank.
    if (!env_blank(name.c_str())) continue;
    std::string value = trim(as_text(it->value()));
    set_env(name, value);
  }
}

// --------------------------------------------------------------- data dir

namespace {

// Chat text, cards, process lists and tokens live in the board's files: those
// left readable by an older start are closed to other accounts. Only the
// board's own entries are touched, since the folder may be set to a shared
// place.
void close_board_files(const fs::path& dir) {
  static constexpr std::string_view OWN_PREFIXES[] = {
      "boot.db", "app.db", "board.listen", "legacy_claimed", "session.invalidate", "desktop.log"};
  // The folder itself comes first, without descending, so that foreign entries in a shared place
  // keep their permissions.
  platform::tighten_tree(dir, /*recursive=*/false);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = platform::path_to_utf8(e.path().filename());
    bool own = name == "users";
    // Prefixes also catch companion files such as "app.db-wal", while "users" has to match the
    // whole name.
    for (std::string_view p : OWN_PREFIXES) own = own || name.starts_with(p);
    if (own) platform::tighten_tree(e.path());
  }
}

}  // namespace

fs::path compute_data_dir(const ResolveOptions& opts) {
  std::string override_dir = env("VEXMOOR_DATA_DIR");
  if (!override_dir.empty()) {
    fs::path p = platform::path_from_utf8(override_dir);
    // "~" alone or followed by a separator ("~\\x" too on Windows).
    bool tilde_sep = override_dir.size() >= 2 && override_dir[0] == '~' &&
                     (override_dir[1] == '/' || override_dir[1] == fs::path::preferred_separator);
    // Two characters are cut so that the separator goes as well: "~/board" becomes home / "board".
    // Left as "/board", the right side would be absolute and replace the home folder. A form like
    // "~name" is not expanded.
    if (override_dir == "~") p = home_dir();
    else if (tilde_sep) p = home_dir() / platform::path_from_utf8(std::string_view(override_dir).substr(2));
    platform::make_private_dirs(p);
    close_board_files(p);
    return p;
  }
  fs::path dir = default_data_dir();
  platform::make_private_dirs(dir);
  // A source run without an override adopts the database of the old place once. It is copied, not
  // moved, and an existing target is never overwritten, so later starts skip this step.
  if (!opts.frozen) {
    fs::path root = opts.source_root.value_or(source_root(false));
    fs::path legacy = root / "data" / "app.db";
    fs::path target = dir / "app.db";
    std::error_code ec;
    if (fs::is_regular_file(legacy, ec) && !fs::exists(target, ec)) {
      fs::copy_file(legacy, target);  // throws: a failed copy is fatal at start
      copy_file_times(legacy, target);
    }
  }
  // Comes after the copy so that a newly copied app.db is closed to other accounts too.
  close_board_files(dir);
  return dir;
}

// --------------------------------------------------------------- resolve

Config resolve(const ResolveOptions& opts) {
  Config c;
  c.FROZEN = opts.frozen;
  c.ROOT = opts.package_root.value_or(package_root(opts.frozen));
  c.SOURCE_ROOT = opts.source_root.value_or(source_root(opts.frozen));
  // The roots just settled are passed on, so the later steps use exactly the folders recorded in
  // the Config.
  ResolveOptions o = opts;
  o.package_root = c.ROOT;
  o.source_root = c.SOURCE_ROOT;

  // The real environment beats .env, which beats config.json, because each step fills only what is
  // still open. Both must run before compute_data_dir and the reads below, or a VEXMOOR_DATA_DIR
  // given in .env would have no effect.
  if (!c.FROZEN) load_dotenv(c.SOURCE_ROOT / ".env");
  apply_public_config(std::nullopt, o);

  c.DATA_DIR = compute_data_dir(o);
  c.DB_PATH = c.DATA_DIR / "app.db";
  c.BOOT_DB_PATH = c.DATA_DIR / "boot.db";
  c.LEGACY_CLAIMED_MARKER = c.DATA_DIR / "legacy_claimed";
  c.WEB_DIST = c.ROOT / "web" / "dist";

  // Keeps the override as written, with "~" unexpanded; DATA_DIR holds the folder actually used.
  c.VEXMOOR_DATA_DIR = env("VEXMOOR_DATA_DIR");
  c.VEXMOOR_CLOUD_URL = strip_trailing_slashes(env("VEXMOOR_CLOUD_URL"));
  c.OPENROUTER_API_KEY = env("OPENROUTER_API_KEY");
  c.OPENROUTER_MODEL = env_or("OPENROUTER_MODEL", DEFAULT_OPENROUTER_MODEL);
  c.FIREBASE_PROJECT_ID = env("FIREBASE_PROJECT_ID");
  // A frozen build leaves this and the billing key empty even when the environment sets them.
  c.GOOGLE_APPLICATION_CREDENTIALS = c.FROZEN ? "" : env("GOOGLE_APPLICATION_CREDENTIALS");
  c.ZORBEL_BILLING_URL = env_or("ZORBEL_BILLING_URL", DEFAULT_ZORBEL_BILLING_URL);
  c.ZORBEL_BILLING_API_KEY = c.FROZEN ? "" : env("ZORBEL_BILLING_API_KEY");
  c.BILLING_CHECKOUT_PROVIDER = env_or("BILLING_CHECKOUT_PROVIDER", DEFAULT_CHECKOUT_PROVIDER);
  c.SENTRY_DSN = env("SENTRY_DSN");
  c.SUPPORT_EMAIL = env("SUPPORT_EMAIL");
  c.VITE_FIREBASE_API_KEY = env("VITE_FIREBASE_API_KEY");
  c.VITE_FIREBASE_AUTH_DOMAIN = env("VITE_FIREBASE_AUTH_DOMAIN");
  c.VITE_FIREBASE_PROJECT_ID = env("VITE_FIREBASE_PROJECT_ID");
  c.VITE_FIREBASE_APP_ID = env("VITE_FIREBASE_APP_ID");
  return c;
}

const Config& current() {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  // Resolving happens under the lock, so concurrent first callers wait and share one result. If
  // resolve throws, nothing is stored and the next call tries again. resolve must not call
  // current() itself, as the mutex is not recursive.
  if (!h.now) {
    h.all.push_back(std::make_unique<Config>(resolve()));
    h.now = h.all.back().get();
  }
  return *h.now;
}

void set_current(Config c) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  // Adds instead of overwriting: a reference taken earlier keeps showing the old values, and only
  // later calls to current() see the new ones. Each call therefore keeps one more Config in
  // memory.
  h.all.push_back(std::make_unique<Config>(std::move(c)));
  h.now = h.all.back().get();
}

// --------------------------------------------------------------- uid paths

std::string safe_uid(std::string_view uid) {
  // Every character other than letters, digits, "-" and "_" becomes one "_", so "a/b.c" turns into
  // "a_b_c" and ".." into "__"; the result is always a single path component.
  const std::string_view kept = text::trim(uid);
  std::string out;
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point(kept, i);
    // U+FFFD after just one byte marks a malformed byte, since the genuine character takes three
    // bytes in UTF-8.
    const bool stray = cp == 0xFFFD && i == at + 1;
    if (!stray && (cp == '-' || cp == '_' || text::is_alnum(cp)))
      out.append(kept.substr(at, i - at));
    else
      out += '_';
  }
  // An empty name would make the path point at the "users" folder itself, so a fixed name stands
  // in.
  return out.empty() ? std::string("_empty") : out;
}

fs::path user_db_dir(std::string_view uid, const fs::path& data_dir) {
  // Binds without copying; the reference into the current Config holds even if set_current runs
  // meanwhile, because replaced ones are kept.
  const fs::path& base = data_dir.empty() ? current().DATA_DIR : data_dir;
  return base / "users" / safe_uid(uid);
}

fs::path user_db_path(std::string_view uid, const fs::path& data_dir) {
  return user_db_dir(uid, data_dir) / "app.db";
}

// --------------------------------------------------------------- cloud

std::string cloud_url() {
  // Asks the live environment first, so a change made after resolve takes effect. A variable that
  // is set but blank counts as an answer too: it yields an empty address and switches the cloud
  // off, whatever the Config says.
  if (auto v = platform::get_env("VEXMOOR_CLOUD_URL")) return strip_trailing_slashes(trim(*v));
  return current().VEXMOOR_CLOUD_URL;
}

bool uses_cloud() { return !cloud_url().empty(); }

// Only a frozen build insists on a cloud address: without one it prints the message and ends the
// process with status 1, so callers get control back only when the configuration is usable.
void assert_prod_config(bool frozen) {
  if (!frozen) return;
  if (!cloud_url().empty()) return;
  // The explicit length is needed because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(MISSING_CLOUD_MESSAGE.size()),
               MISSING_CLOUD_MESSAGE.data());
  std::fflush(stderr);
  std::exit(1);
}

void assert_prod_config() { assert_prod_config(current().FROZEN); }

}  // namespace vexmoor::config
