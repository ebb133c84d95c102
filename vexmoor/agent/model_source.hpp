// Where the board's model comes from: the environment read at start, the
// signed-in user's own choice (settings and a private key file), and the two
// checks the page offers, finding model servers on this machine and testing
// the chosen model.
//
// Sources: "none" (the built-in rules), "cloud" (the cloud's model proxy,
// metered there), "openrouter" (the user's key), "server" (any
// OpenAI-compatible server: base URL, optional key, model name).
//
// The environment wins: OPENROUTER_API_KEY fixes the key, OPENROUTER_BASE_URL
// the address, and with the key but no cloud address the source as well
// (direct mode, as before users could choose). The cloud address makes the
// cloud the default for a user who has not chosen.
//
// Threads: resolving is pure; `find_local_servers` and `test_model` block
// (workers only).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/models.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::agent {

inline constexpr std::string_view SOURCE_NONE = "none";
inline constexpr std::string_view SOURCE_CLOUD = "cloud";
inline constexpr std::string_view SOURCE_OPENROUTER = "openrouter";
inline constexpr std::string_view SOURCE_SERVER = "server";

// The default API base of OpenRouter's OpenAI-compatible API.
inline constexpr std::string_view OPENROUTER_BASE = "https://openrouter.ai/api/v1";

// The usual ports of Ollama, LM Studio, llama.cpp's server, vLLM and
// text-generation-webui/LocalAI; VEXMOOR_LOCAL_MODEL_PORTS (a comma list)
// replaces them.
inline constexpr std::uint16_t DEFAULT_LOCAL_MODEL_PORTS[] = {11434, 1234, 8080, 8000, 5000};
inline constexpr std::chrono::milliseconds LOCAL_PROBE_LIMIT{300};
// The Test button's limit for each of its two requests (a local model may
// need to load first).
inline constexpr double MODEL_TEST_TIMEOUT_S = 60.0;

inline constexpr std::size_t MODEL_NAME_MAX = 200;
inline constexpr std::size_t API_KEY_MAX = 4096;

// What the environment said at start.
struct EnvModel {
  std::string cloud_url;  // without a trailing slash
  std::string api_key;    // OPENROUTER_API_KEY, trimmed
  std::string base_url;   // OPENROUTER_BASE_URL, without trailing slashes
  static EnvModel read();
};

// The model in force for one user.
struct ModelConfig {
  std::string source;    // one of the four
  std::string base_url;  // the API base requests go to ("" for none)
  std::string model;
  std::string api_key;   // the secret; never logged, never sent to the page
  // Whether the last test of this choice found that the model calls tools
  // (true when it has not been tested).
  bool tools = true;
  // The source was fixed by the environment's direct mode (billed as before).
  bool env_direct = false;
  // The settings the environment holds: "source", "base_url", "api_key".
  std::vector<std::string> from_env;
  bool operator==(const ModelConfig&) const = default;

  // A model can be called: a source with what it needs.
  bool ready() const;
};

bool is_known_source(std::string_view source);

// The model name: the setting, else OPENROUTER_MODEL, else the default.
std::string model_name_of(const Settings& settings);

// The configuration for these settings and the user's stored key.
ModelConfig resolve_model(const EnvModel& env, const Settings& settings,
                          const std::string& stored_key);

// Names the choice a test was made for (no secret in it).
std::string test_subject(const ModelConfig& config);

// The key as the page may show it: "sk-…3f9a"; short keys show nothing of
// themselves ("…").
std::string mask_key(std::string_view key);

// A typed server address as an API base: http or https with a host, trailing
// slashes dropped, "/v1" added when there is no path. None (and `why`) when
// it is not one.
std::optional<std::string> normalise_base_url(std::string_view text, std::string* why = nullptr);
// True when the text holds a control character.
bool has_control(std::string_view text);

struct FoundServer {
  std::string base_url;
  std::vector<std::string> models;
};

// The ports to look at (VEXMOOR_LOCAL_MODEL_PORTS or the defaults).
std::vector<std::uint16_t> local_model_ports();

// GET http://127.0.0.1:<port>/v1/models on every port at once, each within
// `limit`; the servers that answered with a model list, in port order.
std::vector<FoundServer> find_local_servers(const std::vector<std::uint16_t>& ports,
                                            std::chrono::milliseconds limit = LOCAL_PROBE_LIMIT);

// One small chat completion and one tool call against the model; `headers`
// go with both (the cloud's ID token). Never throws for what the server does.
ModelTest test_model(const ModelConfig& config, const http::Headers& headers = {},
                     double timeout_s = MODEL_TEST_TIMEOUT_S);

}  // namespace vexmoor::agent
