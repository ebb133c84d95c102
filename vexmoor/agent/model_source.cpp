/*
 * Decides which chat model server is used, and checks servers over HTTP. EnvModel::read takes the
 * environment's values, and resolve_model merges them with the user's settings and stored key into
 * a ModelConfig. test_model sends that configuration two requests through post_completion and
 * records the result under test_subject, which resolve_model later compares to decide whether the
 * result still applies. find_local_servers is independent of this path and probes loopback ports
 * in parallel. Network failures end up as result values, not as exceptions.
 */
#include "vexmoor/agent/model_source.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::agent {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "host:port" of an API base, for the sentences the page shows.
std::string host_port(const std::string& base_url) {
  // The parsed view points into base_url, which outlives it. Text that does not parse is shown
  // unchanged.
  auto u = boost::urls::parse_uri(base_url);
  if (!u) return base_url;
  std::string port = std::string(u->port());
  if (port.empty()) port = u->scheme() == "https" ? "443" : "80";
  std::string host = std::string(u->encoded_host_address());
  return host + ":" + port;
}

std::string one_decimal(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// Walks choices[0].message and gives null as soon as a level is missing or has the wrong type. The
// pointer refers into the answer, so the parsed value must outlive its use.
const json::object* first_message(const json::value& answer) {
  const auto* o = answer.if_object();
  if (!o) return nullptr;
  auto it = o->find("choices");
  if (it == o->end() || !it->value().is_array() || it->value().get_array().empty()) return nullptr;
  const auto* choice = it->value().get_array()[0].if_object();
  if (!choice) return nullptr;
  auto m = choice->find("message");
  return m != choice->end() ? m->value().if_object() : nullptr;
}

// Exactly one of response and failure is set after post_completion. Readers test failure first and
// then dereference response without another check.
struct Exchange {
  std::optional<http::Response> response;
  std::optional<http::TransportError::Kind> failure;
  double seconds = 0.0;
};

Exchange post_completion(const ModelConfig& c, json::object body, const http::Headers& extra,
                         double timeout_s) {
  // Overwrites a "model" the caller may have put in the body, so the request always names the
  // configured model.
  body["model"] = c.model;
  http::Request req;
  req.method = "POST";
  req.url = c.base_url + "/chat/completions";
  req.headers = extra;
  req.headers.emplace_back("Content-Type", "application/json");
  // An Authorization header from the caller wins over the stored key, so a request never carries
  // both. A server without a key gets no such header.
  if (!c.api_key.empty() && !http::find_header(extra, "Authorization"))
    req.headers.emplace_back("Authorization", "Bearer " + c.api_key);
  req.body = json::serialize(body);
  req.timeout_s = timeout_s;
  // Connecting may take at most 10 s of the whole limit: with 60 s a dead host is given up after
  // 10, while a slow model may use the rest. A limit of 3 s applies to both.
  req.connect_timeout_s = std::min(timeout_s, 10.0);
  Exchange out;
  // The steady clock keeps the measured time right when the system clock is changed during the
  // request.
  const auto t0 = std::chrono::steady_clock::now();
  try {
    out.response = http::send(req);
  } catch (const http::TransportError& e) {
    out.failure = e.kind();
  } catch (const std::exception&) {
    // Anything else thrown by the send is folded into "other", so callers need no try block of
    // their own around the exchange.
    out.failure = http::TransportError::Kind::other;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace

EnvModel EnvModel::read() {
  (void)config::current();  // loads ".env" in source runs
  EnvModel e;
  e.cloud_url = config::cloud_url();
  e.api_key = config::trim(config::env("OPENROUTER_API_KEY"));
  // Trimming comes first, or a trailing space would hide the slashes. resolve_model compares this
  // value with OPENROUTER_BASE character by character, so a leftover slash would make OpenRouter
  // look like another server.
  e.base_url = without_trailing_slashes(config::trim(config::env("OPENROUTER_BASE_URL")));
  return e;
}

// An own server needs only an address, since its key is optional, while OpenRouter needs both. An
// unknown source is never ready.
bool ModelConfig::ready() const {
  if (source == SOURCE_CLOUD) return !base_url.empty();
  if (source == SOURCE_OPENROUTER) return !api_key.empty() && !base_url.empty();
  if (source == SOURCE_SERVER) return !base_url.empty();
  return false;
}

bool is_known_source(std::string_view s) {
  return s == SOURCE_NONE || s == SOURCE_CLOUD || s == SOURCE_OPENROUTER || s == SOURCE_SERVER;
}

std::string model_name_of(const Settings& settings) {
  // A setting of only whitespace counts as unset and falls through to the environment.
  std::string set = config::trim(settings.model);
  if (!set.empty()) return set;
  std::string env = config::env("OPENROUTER_MODEL");
  if (!env.empty()) return env;
  return std::string(config::DEFAULT_OPENROUTER_MODEL);
}

// Settles source, then model name, then address and key, and last the tool flag, because each step
// reads the ones before. The environment's values beat the user's wherever both exist.
ModelConfig resolve_model(const EnvModel& env, const Settings& settings,
                          const std::string& stored_key) {
  ModelConfig c;
  if (!env.api_key.empty()) c.from_env.emplace_back("api_key");
  if (!env.base_url.empty()) c.from_env.emplace_back("base_url");
  // The environment's direct mode, as before choices existed: a key and no
  // cloud address.
  const bool env_direct = !env.api_key.empty() && env.cloud_url.empty();
  if (env_direct) {
    c.from_env.insert(c.from_env.begin(), "source");
    const bool openrouter = env.base_url.empty() || env.base_url == OPENROUTER_BASE;
    c.source = std::string(openrouter ? SOURCE_OPENROUTER : SOURCE_SERVER);
    c.env_direct = true;
  } else if (is_known_source(settings.model_source)) {
    c.source = settings.model_source;
  } else {
    // Reached when the setting is empty or not one of the known names.
    c.source = std::string(env.cloud_url.empty() ? SOURCE_NONE : SOURCE_CLOUD);
  }
  c.model = model_name_of(settings);
  // The cloud source gets no api_key, even when one is stored, so post_completion adds no bearer
  // header of its own; credentials come through the caller's headers.
  if (c.source == SOURCE_CLOUD) {
    c.base_url = env.cloud_url.empty() ? std::string() : env.cloud_url + "/v1";
  } else if (c.source == SOURCE_OPENROUTER || c.source == SOURCE_SERVER) {
    // The environment's address applies to the OpenRouter source too, not only to an own server.
    if (!env.base_url.empty())
      c.base_url = env.base_url;
    else if (c.source == SOURCE_OPENROUTER)
      c.base_url = std::string(OPENROUTER_BASE);
    else
      c.base_url = without_trailing_slashes(settings.model_base_url);
    c.api_key = env.api_key.empty() ? stored_key : env.api_key;
  } else {
    c.model.clear();
  }
  // Must come after source, address and model are final, since test_subject reads all three.
  // Choosing another model changes the subject, so the old result is ignored and tools keeps its
  // default of true.
  if (settings.model_test && settings.model_test->tested == test_subject(c))
    c.tools = settings.model_test->tools;
  return c;
}

std::string test_subject(const ModelConfig& c) {
  // The key is not part of the subject, so a new key keeps the earlier test result. Changing this
  // format makes stored results stop matching.
  return c.source + " " + c.base_url + " " + c.model;
}

std::string mask_key(std::string_view key) {
  // U+2026, the ellipsis.
  static constexpr std::string_view dots = "\xE2\x80\xA6";
  // From 12 characters on, 3 leading and 4 trailing ones are shown, so at least 5 stay hidden. The
  // check also keeps the substr positions in range.
  if (key.size() < 12) return std::string(dots);
  return std::string(key.substr(0, 3)) + std::string(dots) + std::string(key.substr(key.size() - 4));
}

bool has_control(std::string_view text) {
  // Bytes are read as unsigned, or UTF-8 bytes from 0x80 up could be negative where char is signed
  // and count as control characters.
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

std::optional<std::string> normalise_base_url(std::string_view text, std::string* why) {
  // Writes the reason only on failure and only when the caller asked for it; on success the string
  // behind why is left untouched.
  auto fail = [why](const char* m) -> std::optional<std::string> {
    if (why) *why = m;
    return std::nullopt;
  };
  const std::string t = config::trim(text);
  if (t.empty()) return fail("The server's address is empty.");
  if (has_control(t) || t.find(' ') != std::string::npos)
    return fail("The server's address holds spaces or control characters.");
  // The parsed view refers to t, which therefore has to stay unchanged until the last check on the
  // path.
  auto u = boost::urls::parse_uri(t);
  if (!u) return fail("The server's address is not a URL.");
  if (u->scheme() != "http" && u->scheme() != "https")
    return fail("The server's address must start with http:// or https://.");
  if (u->encoded_host().empty()) return fail("The server's address has no host.");
  if (u->has_query() || u->has_fragment())
    return fail("The server's address must not carry a query or a fragment.");
  std::string base = without_trailing_slashes(t);
  if (u->encoded_path().empty() || u->encoded_path() == "/") base += "/v1";
  return base;
}

std::vector<std::uint16_t> local_model_ports() {
  const std::string set = config::trim(config::env("VEXMOOR_LOCAL_MODEL_PORTS"));
  std::vector<std::uint16_t> out;
  if (set.empty()) {
    for (auto p : DEFAULT_LOCAL_MODEL_PORTS) out.push_back(p);
    return out;
  }
  std::size_t i = 0;
  // The bound includes set.size(), so the word after a trailing comma is visited too and then
  // skipped as empty. The last word moves i past the end, which stops the loop.
  while (i <= set.size()) {
    std::size_t end = set.find(',', i);
    if (end == std::string::npos) end = set.size();
    const std::string word = config::trim(std::string_view(set).substr(i, end - i));
    char* stop = nullptr;
    const long n = std::strtol(word.c_str(), &stop, 10);
    // The whole word must be a number from 1 to 65535: "11434, abc, 70000, 8000" gives 11434 and
    // 8000. A list with no valid port gives an empty result, not the defaults.
    if (!word.empty() && stop && *stop == '\0' && n > 0 && n < 65536)
      out.push_back(static_cast<std::uint16_t>(n));
    i = end + 1;
  }
  return out;
}

std::vector<FoundServer> find_local_servers(const std::vector<std::uint16_t>& ports,
                                            std::chrono::milliseconds limit) {
  // One slot per port, sized before the threads start. Each thread writes only its own slot, so no
  // lock is needed and the result follows port order, not the order of the answers.
  std::vector<std::optional<FoundServer>> found(ports.size());
  const double limit_s = std::chrono::duration<double>(limit).count();
  {
    // One thread per port, so nothing listening costs one limit, not five.
    std::vector<std::jthread> probes;
    probes.reserve(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      probes.emplace_back([&found, &ports, i, limit_s] {
        const std::string base = "http://127.0.0.1:" + std::to_string(ports[i]) + "/v1";
        http::Request req;
        req.url = base + "/models";
        req.timeout_s = limit_s;
        req.connect_timeout_s = limit_s;
        // A redirect could lead the probe away from this machine, so it counts as no answer.
        req.follow_redirects = false;
        req.max_response_bytes = 1u << 20;
        // An exception that left the thread function would end the whole process.
        try {
          http::Response r = http::send(req);
          if (!r.ok()) return;
          auto body = parse_json(r.body);
          const auto* o = body ? body->if_object() : nullptr;
          const auto* data = o && o->contains("data") ? o->at("data").if_array() : nullptr;
          // The "data" array is what marks a model server. One that lists no usable model is still
          // reported, with an empty list.
          if (!data) return;
          FoundServer s;
          s.base_url = base;
          for (const auto& m : *data) {
            const auto* mo = m.if_object();
            if (!mo || !mo->contains("id") || !mo->at("id").is_string()) continue;
            std::string id(mo->at("id").get_string());
            // Entries with an empty, overlong or control-carrying id are dropped one by one; the
            // rest of the list is kept.
            if (!id.empty() && id.size() <= MODEL_NAME_MAX && !has_control(id))
              s.models.push_back(std::move(id));
          }
          found[i] = std::move(s);
        } catch (const std::exception&) {
          // Nothing there, or not a model server.
        }
      });
    }
  }
  std::vector<FoundServer> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

ModelTest test_model(const ModelConfig& c, const http::Headers& headers, double timeout_s) {
  ModelTest t;
  // Set before any return, so a failed test is also tied to the configuration it was made for.
  t.tested = test_subject(c);
  if (c.source == SOURCE_NONE) {
    t.message = "No model is chosen: answers come from the built-in rules.";
    return t;
  }
  // Stops before any network traffic and names what the chosen source lacks.
  if (!c.ready()) {
    t.message = c.source == SOURCE_OPENROUTER ? "OpenRouter needs your key."
                : c.source == SOURCE_CLOUD    ? "The Vexmoor cloud is not set up on this board."
                                              : "The server needs its address.";
    return t;
  }
  const std::string where = host_port(c.base_url);
  auto failure_text = [&](const Exchange& e) -> std::string {
    if (e.failure) {
      if (*e.failure == http::TransportError::Kind::timeout)
        return "No answer from " + where + " within " + one_decimal(timeout_s) + " s.";
      return "Nothing answers at " + where + ".";
    }
    // Reached only without a transport failure, so the response is present.
    const long st = e.response->status;
    if (st == 401 || st == 403) return "The server refused the key (" + std::to_string(st) + ").";
    if (st == 404) return "The server does not know the model \"" + c.model + "\" (404).";
    return "The server failed (HTTP " + std::to_string(st) + ").";
  };

  json::object plain{
      {"messages", json::array{json::object{{"role", "user"},
                                            {"content", "Reply with the single word OK."}}}},
      {"max_tokens", 16}};
  Exchange first = post_completion(c, std::move(plain), headers, timeout_s);
  // The failure check comes first because response is empty after a transport error.
  if (first.failure || !first.response->ok()) {
    t.message = failure_text(first);
    return t;
  }
  auto answer = parse_json(first.response->body);
  // A successful status alone is not enough: a web page or other JSON at this address has no
  // choices[0].message.
  if (!answer || !first_message(*answer)) {
    t.message = "The server at " + where + " did not answer like a chat model.";
    return t;
  }
  t.answers = true;
  // The reported time covers the plain question only, not the tool request that follows.
  t.seconds = first.seconds;

  json::object tool{{"type", "function"},
                    {"function", json::object{{"name", "get_time"},
                                              {"description", "The current time on this machine."},
                                              {"parameters", json::object{{"type", "object"},
                                                                          {"properties", json::object{}}}}}}};
  json::object with_tool{
      {"messages",
       json::array{json::object{{"role", "user"},
                                {"content", "What time is it? Call the get_time tool to find out."}}}},
      {"tools", json::array{tool}},
      {"tool_choice", "auto"},
      {"max_tokens", 64}};
  Exchange second = post_completion(c, std::move(with_tool), headers, timeout_s);
  // From here the model is known to answer, so any failure of the second request only leaves tool
  // calling unconfirmed and does not undo the first result.
  if (!second.failure && second.response->ok()) {
    auto a = parse_json(second.response->body);
    const json::object* m = a ? first_message(*a) : nullptr;
    if (m && m->contains("tool_calls") && m->at("tool_calls").is_array() &&
        !m->at("tool_calls").get_array().empty())
      t.tools = true;
  }
  // A model that answers but calls no tool is not ok, although answers stays true, so callers can
  // tell this case from a dead server.
  t.ok = t.tools;
  t.message = t.tools ? "Works: answers in " + one_decimal(t.seconds) + " s and calls tools."
                      : "Answers, but does not call tools: cards will use the built-in rules, "
                        "the desk will chat only.";
  return t;
}

}  // namespace vexmoor::agent
