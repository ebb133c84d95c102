// The user's model choice as the board keeps it: the source, address and
// model name in the user's settings, the key in a private file beside the
// user's database ("model_key", owner only), the last test's answer; and the
// page's two checks (local servers, the test). The key never leaves this
// service except toward the model server; the page sees it masked.
//
// Threads: any (the key cache is locked); `test` and `servers` block and run
// on workers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vexmoor/agent/model_source.hpp"
#include "vexmoor/base/models.hpp"

namespace vexmoor {

class Store;

// Body of PUT /api/model; an absent field keeps what is stored.
struct ModelIn {
  std::string source;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  static constexpr std::array<std::string_view, 1> required_fields{"source"};
};
BOOST_DESCRIBE_STRUCT(ModelIn, (), (source, base_url, model, api_key))

// A choice the board refuses; the text says why (answered 422).
class ModelChoiceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view MODEL_KEY_FILE = "model_key";

class ModelSetup {
 public:
  // `own_metered`: a user's own server and OpenRouter are metered (a
  // billing service of the board's own is configured); `env_metered`: the
  // environment's direct mode is.
  ModelSetup(agent::EnvModel env, bool own_metered, bool env_metered);

  const agent::EnvModel& env() const { return env_; }

  // The configuration in force for this database's user (none: no model).
  agent::ModelConfig current(const std::shared_ptr<Store>& db);
  // Whether model runs of this configuration are metered.
  bool metered(const agent::ModelConfig& config) const;

  // GET /api/model.
  json::object view(const std::shared_ptr<Store>& db);
  // PUT /api/model: validates, stores, and answers as `view`. Throws
  // ModelChoiceError.
  json::object put(const std::shared_ptr<Store>& db, const ModelIn& in);
  // POST /api/model/test (blocking): tests the current choice, keeps the
  // answer for it. `id_token` goes to the cloud's proxy.
  ModelTest test(const std::shared_ptr<Store>& db, const std::string& id_token);
  // GET /api/model/servers (blocking).
  json::object servers() const;

  // The Test button's limit per request (tests shorten it).
  void set_test_timeout(double seconds) { test_timeout_s_ = seconds; }

  static std::filesystem::path key_path(const Store& db);

 private:
  agent::EnvModel env_;
  bool own_metered_;
  bool env_metered_;
  double test_timeout_s_ = agent::MODEL_TEST_TIMEOUT_S;
  std::mutex mu_;
  std::map<std::filesystem::path, std::string> keys_;  // by key file
  // The last configuration made, for the database and settings version it
  // was made from: the board asks at every tick and answer.
  struct Made {
    std::weak_ptr<Store> db;
    std::uint64_t version = 0;
    agent::ModelConfig config;
  };
  std::optional<Made> made_;

  std::string stored_key(const Store& db);
  void forget_key(const Store& db);
};

// The answer of a test as the page reads it.
json::object model_test_json(const ModelTest& test);

}  // namespace vexmoor
