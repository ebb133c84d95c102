#include "vexmoor/auth/google_handoff.hpp"

#include <stdexcept>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::auth {

namespace json = boost::json;

namespace {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// JSON text that is also safe inside an inline <script>: no "</" can end
// the element early.
std::string script_json(const json::value& v) {
  std::string s = json::serialize(v);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

GoogleHandoff::GoogleHandoff(Clock clock) : clock_(clock ? std::move(clock) : Clock(wall_now)) {}

std::string GoogleHandoff::begin() {
  std::string secret = random_token(32);
  std::lock_guard lock(mu_);
  secret_ = secret;
  token_.reset();
  until_ = clock_() + HANDOFF_TTL_S;
  return secret;
}

bool GoogleHandoff::live(std::string_view secret) {
  if (!secrets_equal(secret_, secret)) return false;
  if (clock_() > until_) {
    secret_.clear();
    token_.reset();
    until_ = 0;
  }
  return true;
}

void GoogleHandoff::put(std::string_view secret, std::string_view google_id_token) {
  std::string token(text::trim_ascii(google_id_token));
  std::lock_guard lock(mu_);
  if (!live(secret) || secret_.empty() || token_) throw HandoffRefused();
  if (token.empty()) throw std::invalid_argument("empty token");
  token_ = std::move(token);
  until_ = clock_() + HANDOFF_TTL_S;
}

std::optional<std::string> GoogleHandoff::take(std::string_view secret) {
  std::lock_guard lock(mu_);
  if (!live(secret)) throw HandoffRefused();
  if (secret_.empty()) return std::nullopt;  // expired just now
  if (!token_) return std::nullopt;
  std::optional<std::string> out = std::move(token_);
  secret_.clear();
  token_.reset();
  until_ = 0;
  return out;
}

FirebaseWebConfig firebase_web_config() {
  const config::Config& c = config::current();
  FirebaseWebConfig f;
  f.apiKey = config::trim(c.VITE_FIREBASE_API_KEY);
  f.authDomain = config::trim(c.VITE_FIREBASE_AUTH_DOMAIN);
  f.projectId = config::trim(c.VITE_FIREBASE_PROJECT_ID);
  if (f.projectId.empty()) f.projectId = config::trim(c.FIREBASE_PROJECT_ID);
  f.appId = config::trim(c.VITE_FIREBASE_APP_ID);
  return f;
}

std::string desktop_google_html() { return desktop_google_html(firebase_web_config()); }

std::string desktop_google_html(const FirebaseWebConfig& cfg) {
  json::object boot{{"ready", cfg.ready()},
                    {"firebase", json::object{{"apiKey", cfg.apiKey},
                                              {"authDomain", cfg.authDomain},
                                              {"projectId", cfg.projectId},
                                              {"appId", cfg.appId}}}};
  std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vexmoor</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&display=swap">
<style>
  :root { --text: #eeeeee; --muted: color-mix(in srgb, #eeeeee 64%, #000000); }
  html, body { margin: 0; background: #000000; color: var(--text); }
  body { font-family: Inter, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         font-size: 15px; line-height: 1.5; min-height: 100vh; display: flex;
         align-items: center; justify-content: center; }
  main { max-width: 420px; padding: 32px; }
  h1 { font-size: 22px; font-weight: 600; margin: 0 0 12px; }
  p { color: var(--muted); margin: 0 0 20px; }
  button { background: #eeeeee; color: #000000; border: 0; border-radius: 4px;
           min-height: 40px; padding: 0 18px; font: inherit; font-weight: 600; cursor: pointer; }
  button[hidden] { display: none; }
</style>
</head>
<body>
<main>
  <h1>Let’s finish <em>sign-in</em></h1>
  <p id="msg">This browser window talks to Google. The board stays in the Vexmoor window.</p>
  <button id="go" type="button" hidden>Continue with Google</button>
</main>
<script type="module">
const BOOT = @@BOOT@@;
const msg = document.getElementById("msg");
const go = document.getElementById("go");
function fail(text) { msg.textContent = text; go.hidden = false; }
function failWith(err) { fail((err && err.message) || "Unable to sign in with Google."); }
// The window's one-time secret arrives after "#handoff="; it is kept for the
// trip to Google and back and taken out of the address.
const fromHash = new URLSearchParams(location.hash.replace(/^#/, "")).get("handoff");
if (fromHash) {
  try { sessionStorage.setItem("vx-handoff", fromHash); } catch (e) {}
  history.replaceState(null, "", location.pathname + location.search);
}
let secret = fromHash;
try { secret = secret || sessionStorage.getItem("vx-handoff"); } catch (e) {}
if (!secret) {
  msg.textContent = "Start Google sign-in from the Vexmoor window: it opens this page with its own link.";
} else if (!BOOT.ready) {
  fail("Firebase is not configured on this machine. Set the VITE_FIREBASE_ values in .env.");
} else {
  (async () => {
    try {
      const appMod = await import("https://www.gstatic.com/firebasejs/11.10.0/firebase-app.js");
      const auth = await import("https://www.gstatic.com/firebasejs/11.10.0/firebase-auth.js");
      const app = appMod.initializeApp(BOOT.firebase);
      const a = auth.getAuth(app);
      const provider = new auth.GoogleAuthProvider();
      async function handOff(result) {
        const cred = auth.GoogleAuthProvider.credentialFromResult(result);
        const idToken = cred && cred.idToken;
        if (!idToken) { fail("Google did not return an id token."); return; }
        const res = await fetch("/api/auth/desktop-google", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Handoff-Secret": secret },
          body: JSON.stringify({ google_id_token: idToken }),
        });
        if (!res.ok) { fail("Unable to return the session to the board."); return; }
        try { sessionStorage.removeItem("vx-handoff"); } catch (e) {}
        msg.textContent = "Signed in. You can close this tab and return to Vexmoor.";
        go.hidden = true;
      }
      go.addEventListener("click", async () => {
        go.hidden = true;
        try { await handOff(await auth.signInWithPopup(a, provider)); } catch (e) { failWith(e); }
      });
      try {
        const result = await auth.getRedirectResult(a);
        if (result) { await handOff(result); return; }
        await auth.signInWithRedirect(a, provider);
      } catch (e) { failWith(e); }
    } catch (e) { failWith(e); }
  })();
}
</script>
</body>
</html>
)HTML";
  page.replace(page.find("@@BOOT@@"), 8, script_json(boot));
  return page;
}

std::string restore_html() {
  return R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vexmoor</title>
<style>html,body{margin:0;background:#000;color:#eee;font:15px system-ui,sans-serif}
body{min-height:100vh;display:flex;align-items:center;justify-content:center}</style>
</head>
<body>
<p>Opening…</p>
<script>
(function () {
  function go(to) { location.replace(to); }
  var raw = location.hash.replace(/^#/, "");
  var pack = null;
  try { pack = raw ? JSON.parse(decodeURIComponent(raw)) : null; } catch (e) { pack = null; }
  if (!pack || typeof pack !== "object") { go("/#/"); return; }
  function alias(key) {
    return key.indexOf("firebase:authUser:") === 0 && key.indexOf("[DEFAULT]") < 0
      ? key + ":[DEFAULT]" : null;
  }
  function write(store, data) {
    if (!data || typeof data !== "object") return;
    Object.keys(data).forEach(function (k) {
      try {
        store.setItem(k, data[k]);
        var a = alias(k);
        if (a) store.setItem(a, data[k]);
      } catch (e) {}
    });
  }
  write(window.localStorage, pack.local);
  write(window.sessionStorage, pack.session);
  var rows = Array.isArray(pack.idb) ? pack.idb : [];
  if (!rows.length) { go("/"); return; }
  var req;
  try { req = indexedDB.open("firebaseLocalStorageDb", 1); } catch (e) { go("/"); return; }
  req.onupgradeneeded = function () {
    req.result.createObjectStore("firebaseLocalStorage", { keyPath: "fbase_key" });
  };
  req.onerror = function () { go("/"); };
  req.onsuccess = function () {
    var db = req.result, tx;
    try { tx = db.transaction("firebaseLocalStorage", "readwrite"); } catch (e) { go("/"); return; }
    var store = tx.objectStore("firebaseLocalStorage");
    rows.forEach(function (row) {
      if (!row || typeof row.fbase_key !== "string") return;
      try {
        store.put(row);
        var a = alias(row.fbase_key);
        if (a) { var copy = Object.assign({}, row); copy.fbase_key = a; store.put(copy); }
      } catch (e) {}
    });
    tx.oncomplete = function () { go("/"); };
    tx.onerror = function () { go("/"); };
    tx.onabort = function () { go("/"); };
  };
})();
</script>
</body>
</html>
)HTML";
}

std::string harvest_script(std::string_view board_origin) {
  std::string origin(board_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string script = R"JS((function () {
  if (location.pathname.indexOf("/__/auth") !== 0) return;
  if (window.__vxHarvest) return;
  window.__vxHarvest = true;
  var ORIGIN = @@ORIGIN@@;
  function wanted(k) { return k.indexOf("firebase") === 0 || k.indexOf("authUser") >= 0; }
  function grab(store) {
    var out = {};
    try {
      for (var i = 0; i < store.length; i++) {
        var k = store.key(i);
        if (k !== null && wanted(k)) out[k] = store.getItem(k) || "";
      }
    } catch (e) {}
    return out;
  }
  function rows() {
    return new Promise(function (done) {
      var req;
      try { req = indexedDB.open("firebaseLocalStorageDb"); } catch (e) { done([]); return; }
      req.onerror = function () { done([]); };
      req.onsuccess = function () {
        try {
          var db = req.result;
          if (!db.objectStoreNames.contains("firebaseLocalStorage")) { db.close(); done([]); return; }
          var all = db.transaction("firebaseLocalStorage", "readonly")
                      .objectStore("firebaseLocalStorage").getAll();
          all.onsuccess = function () { done(all.result || []); db.close(); };
          all.onerror = function () { done([]); db.close(); };
        } catch (e) { done([]); }
      };
    });
  }
  function hasUser(pack) {
    var keys = Object.keys(pack.local).concat(Object.keys(pack.session));
    for (var i = 0; i < keys.length; i++)
      if (keys[i].indexOf("authUser") >= 0 || keys[i].indexOf("redirectUser") >= 0) return true;
    for (var j = 0; j < pack.idb.length; j++) {
      var key = pack.idb[j] && pack.idb[j].fbase_key;
      if (typeof key === "string" && key.indexOf("authUser") >= 0) return true;
    }
    return false;
  }
  var tries = 0;
  function attempt() {
    tries++;
    rows().then(function (idb) {
      var pack = { local: grab(window.localStorage), session: grab(window.sessionStorage), idb: idb };
      if (hasUser(pack)) {
        location.replace(ORIGIN + "/auth/restore#" + encodeURIComponent(JSON.stringify(pack)));
        return;
      }
      if (tries < 120) setTimeout(attempt, 80);
    });
  }
  attempt();
})();)JS";
  script.replace(script.find("@@ORIGIN@@"), 10, script_json(json::value(json::string(origin))));
  return script;
}

bool is_firebase_auth_helper(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string path = parsed->path();
  if (path.find("/__/auth") == std::string::npos) return false;
  std::string host = text::lower_ascii(parsed->host());
  if (host == "127.0.0.1" || host == "localhost") return true;
  for (std::string_view family : {std::string_view("firebaseapp.com"), std::string_view("web.app")})
    if (ends_with(host, "." + std::string(family))) return true;
  return false;
}

}  // namespace vexmoor::auth
