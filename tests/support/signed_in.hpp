// A signed-in board for tests: environment variables set for a scope, and
// Firebase-style ID tokens signed by the tests' own key, whose key set a
// loopback server publishes and the board's verifier trusts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::testing {

inline constexpr const char* ACCOUNT_PROJECT = "vexmoor-account-test";

// Sets variables for its lifetime and restores what was there.
class EnvVars {
 public:
  void set(const char* name, const std::string& value) {
    saved_.emplace_back(name, vexmoor::platform::get_env(name));
    vexmoor::platform::set_env(name, value.c_str());
  }
  ~EnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        vexmoor::platform::set_env(it->first, it->second->c_str());
      else
        vexmoor::platform::unset_env(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Signs Firebase-style ID tokens that the board's verifier accepts.
class SigningKeys {
 public:
  explicit SigningKeys(std::string key_id = "account-test-key",
                       std::string project = ACCOUNT_PROJECT)
      : project_(std::move(project)), key_(std::move(key_id)), jwks_([this](const LoopbackRequest&) {
          return LoopbackResponse::json(jwks_json(key_));
        }) {
    vexmoor::platform::set_env(auth::JWKS_URL_SETTING, jwks_.url("/jwks").c_str());
    auth::TokenVerifier::Options o;
    o.project_id = project_;
    auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(o));
  }
  ~SigningKeys() {
    auth::set_default_verifier(nullptr);
    vexmoor::platform::unset_env(auth::JWKS_URL_SETTING);
  }
  std::string token(const std::string& uid, std::int64_t expires_in = 3600) const {
    const auto now = static_cast<std::int64_t>(unix_now());
    return sign_rs256(key_, json::object{{"iss", std::string(auth::ISSUER_PREFIX) + project_},
                                         {"aud", project_},
                                         {"sub", uid},
                                         {"user_id", uid},
                                         {"email", uid + "@example.com"},
                                         {"name", "User " + uid},
                                         {"iat", now - 60},
                                         {"auth_time", now - 60},
                                         {"exp", now + expires_in}});
  }

 private:
  std::string project_;
  TestRsaKey key_;
  LoopbackServer jwks_;
};

}  // namespace vexmoor::testing
