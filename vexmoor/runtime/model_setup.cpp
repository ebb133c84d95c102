/*
 * Combines the environment's model, the user's settings and the key file into one `ModelConfig`,
 * and lets the page view, change and test that choice. `agent::resolve_model` does the combining
 * for every path here. Two caches under `mu_` spare repeated work: `keys_` holds key texts by
 * file, and `made_` holds the last configuration with the store and settings version it came from.
 * A key change must go through `forget_key`, since neither cache notices a changed file by itself.
 */
#include "vexmoor/runtime/model_setup.hpp"

#include <cstdint>
#include <system_error>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor {

namespace {

namespace fs = std::filesystem;
using agent::ModelConfig;

bool env_holds(const ModelConfig& c, std::string_view name) {
  for (const auto& n : c.from_env)
    if (n == name) return true;
  return false;
}

// Does not return, and `put` relies on that: it dereferences `db` and the normalised address right
// after the checks that call this.
[[noreturn]] void refuse(const std::string& why) { throw ModelChoiceError(why); }

std::string env_refusal(std::string_view what, std::string_view variable) {
  return "The " + std::string(what) + " comes from the environment (" + std::string(variable) +
         ") and cannot be changed here.";
}

}  // namespace

ModelSetup::ModelSetup(agent::EnvModel env, bool own_metered, bool env_metered)
    : env_(std::move(env)), own_metered_(own_metered), env_metered_(env_metered) {}

fs::path ModelSetup::key_path(const Store& db) {
  return db.path().parent_path() / std::string(MODEL_KEY_FILE);
}

std::string ModelSetup::stored_key(const Store& db) {
  const fs::path p = key_path(db);
  std::lock_guard lock(mu_);
  auto it = keys_.find(p);
  if (it != keys_.end()) return it->second;
  // A missing file gives an empty key, and that result is cached too, so the disk is not read
  // again until `forget_key`.
  std::string key = config::trim(read_file(p).value_or(std::string()));
  keys_[p] = key;
  return key;
}

void ModelSetup::forget_key(const Store& db) {
  std::lock_guard lock(mu_);
  keys_.erase(key_path(db));
  // The cached configuration contains the key, and its settings version does not reveal a change
  // in the key file, so it has to go as well.
  made_.reset();
}

ModelConfig ModelSetup::current(const std::shared_ptr<Store>& db) {
  // Without a database only the environment counts: default settings and no key.
  if (!db) return agent::resolve_model(env_, Settings{}, std::string());
  // Read before the settings: a write in between makes the next call read again.
  const std::uint64_t version = db->settings_version();
  {
    std::lock_guard lock(mu_);
    // The weak pointer keeps a closed database from being held open by the cache, and an expired
    // one can never match a new store that reuses its address.
    if (made_ && made_->version == version && made_->db.lock() == db) return made_->config;
  }
  ModelConfig c = agent::resolve_model(env_, db->get_settings(), stored_key(*db));
  std::lock_guard lock(mu_);
  made_ = Made{db, version, c};
  return c;
}

// A configuration that is not ready is never metered and a ready cloud one always is; for the
// rest, the flag depends on whether the environment's direct mode or the user's own choice
// supplies the model.
bool ModelSetup::metered(const ModelConfig& c) const {
  if (!c.ready()) return false;
  if (c.source == agent::SOURCE_CLOUD) return true;
  return c.env_direct ? env_metered_ : own_metered_;
}

json::object model_test_json(const ModelTest& t) {
  return json::object{{"ok", t.ok},
                      {"answers", t.answers},
                      {"tools", t.tools},
                      {"seconds", t.seconds},
                      {"message", t.message}};
}

json::object ModelSetup::view(const std::shared_ptr<Store>& db) {
  Settings settings = db ? db->get_settings() : Settings{};
  const std::string key = db ? stored_key(*db) : std::string();
  ModelConfig c = agent::resolve_model(env_, settings, key);
  const bool none = c.source == agent::SOURCE_NONE;
  json::array from_env;
  for (const auto& n : c.from_env) from_env.emplace_back(n);
  json::value last = nullptr;
  // A stored answer is shown only while it belongs to the configuration now in force; after a
  // change in the environment, for instance, it may describe another model.
  if (settings.model_test && settings.model_test->tested == agent::test_subject(c))
    last = model_test_json(*settings.model_test);
  return json::object{
      {"source", c.source},
      {"base_url", none || c.base_url.empty() ? json::value(nullptr) : json::value(c.base_url)},
      {"model", none ? json::value(nullptr) : json::value(c.model)},
      {"api_key", c.api_key.empty() ? json::value(nullptr) : json::value(agent::mask_key(c.api_key))},
      {"from_env", std::move(from_env)},
      {"metered", metered(c)},
      {"ready", c.ready()},
      {"tools", c.tools},
      {"cloud_available", !env_.cloud_url.empty()},
      {"last_test", std::move(last)}};
}

// Every refusal comes before the first write, so a rejected request leaves the key file and the
// settings as they were. The configurations before and after are both resolved, to decide whether
// the last test still applies.
json::object ModelSetup::put(const std::shared_ptr<Store>& db, const ModelIn& in) {
  if (!db) refuse("No board database is open.");
  Settings settings = db->get_settings();
  const std::string key_before = stored_key(*db);
  const ModelConfig before = agent::resolve_model(env_, settings, key_before);

  const std::string source = config::trim(in.source);
  if (!agent::is_known_source(source))
    refuse("Unknown model source \"" + std::string(text::trim_ascii(in.source).substr(0, 40)) +
           "\": choose none, cloud, openrouter or server.");
  // Sending back the source that the environment already fixes is accepted, so the page can submit
  // its form unchanged.
  if (env_holds(before, "source") && source != before.source)
    refuse(env_refusal("model source", "OPENROUTER_API_KEY"));
  if (source == agent::SOURCE_CLOUD && env_.cloud_url.empty())
    refuse("The Vexmoor cloud is not set up on this board.");

  // Three cases: no value keeps the stored address, an empty string clears it, and other text is
  // stored in its normalised form.
  std::optional<std::string> base;
  if (in.base_url) {
    if (env_holds(before, "base_url")) refuse(env_refusal("server address", "OPENROUTER_BASE_URL"));
    if (!config::trim(*in.base_url).empty()) {
      std::string why;
      base = agent::normalise_base_url(*in.base_url, &why);
      if (!base) refuse(why);
    } else {
      base = std::string();
    }
  }
  std::optional<std::string> model;
  if (in.model) {
    // The limit counts characters and applies to the text before trimming; the key's limit below
    // counts bytes.
    if (text::char_count(*in.model) > agent::MODEL_NAME_MAX || agent::has_control(*in.model))
      refuse("The model name must be at most 200 characters, without control characters.");
    model = config::trim(*in.model);
  }
  std::optional<std::string> key;
  if (in.api_key) {
    if (env_holds(before, "api_key")) refuse(env_refusal("key", "OPENROUTER_API_KEY"));
    if (in.api_key->size() > agent::API_KEY_MAX || agent::has_control(*in.api_key))
      refuse("The key must be at most 4 KiB, without control characters.");
    key = config::trim(*in.api_key);
  }
  // The address may come from this request or from the settings. A request that clears it while
  // choosing the user's own server is refused, even if one was stored.
  if (source == agent::SOURCE_SERVER && !env_holds(before, "base_url")) {
    const std::string will = base ? *base : settings.model_base_url;
    if (will.empty()) refuse("A server of my own needs its address.");
  }

  // A key belongs to the server it was given for: a new source without a
  // new key drops it, so one server's key never goes to another.
  if (!key && source != settings.model_source && !key_before.empty()) key = std::string();

  settings.model_source = source;
  if (base) settings.model_base_url = *base;
  // A blank model name means the default model, while an absent one keeps the stored name.
  if (model) settings.model = model->empty() ? std::string(config::DEFAULT_OPENROUTER_MODEL) : *model;
  const std::string key_after = key ? *key : key_before;
  const ModelConfig after = agent::resolve_model(env_, settings, key_after);
  // The key is compared separately, so a new key for the same server and model also discards the
  // old answer.
  if (agent::test_subject(after) != agent::test_subject(before) || key_after != key_before)
    settings.model_test.reset();

  if (key && *key != key_before) {
    const fs::path p = key_path(*db);
    if (key->empty()) {
      std::error_code ec;
      fs::remove(p, ec);
    } else {
      platform::write_private_file(p, *key, /*exclusive=*/true);
    }
    // After the write: a reader that kept the old key meanwhile is forgotten.
    forget_key(*db);
  }
  db->put_settings(settings);
  return view(db);
}

ModelTest ModelSetup::test(const std::shared_ptr<Store>& db, const std::string& id_token) {
  ModelConfig c = current(db);
  http::Headers headers;
  // The sign-in token is attached for the cloud source only, so a user's own server or OpenRouter
  // does not receive it.
  if (c.source == agent::SOURCE_CLOUD) headers.emplace_back("Authorization", "Bearer " + id_token);
  ModelTest t = agent::test_model(c, headers, test_timeout_s_);
  if (db && c.source != agent::SOURCE_NONE) {
    // Read again after the blocking test, so that settings saved meanwhile are not overwritten
    // with an older copy.
    Settings settings = db->get_settings();
    // Kept only when the choice did not change while the test ran.
    if (agent::test_subject(agent::resolve_model(env_, settings, stored_key(*db))) == t.tested) {
      settings.model_test = t;
      db->put_settings(settings);
    }
  }
  return t;
}

// Probes the ports from `agent::local_model_ports()` at each call; nothing is cached, so a server
// started since the last call can appear.
json::object ModelSetup::servers() const {
  json::array out;
  for (const auto& s : agent::find_local_servers(agent::local_model_ports())) {
    json::array models;
    for (const auto& m : s.models) models.emplace_back(m);
    out.push_back(json::object{{"base_url", s.base_url}, {"models", std::move(models)}});
  }
  return json::object{{"servers", std::move(out)}};
}

}  // namespace vexmoor
