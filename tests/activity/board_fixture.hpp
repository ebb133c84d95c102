// The assembled board on a loopback port for the account and mirror tests:
// tokens from a loopback key server, a data folder that outlives one board
// (so a test can restart it), and helpers for signed-in requests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_test_client.hpp"
#include "support/jwt_signer.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor::testing {

inline constexpr const char* ACCOUNT_PROJECT = "vexmoor-account-test";

class EnvVars {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first, it->second->c_str(), 1);
      else
        ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Signs Firebase-style ID tokens that the board's verifier accepts.
class SigningKeys {
 public:
  SigningKeys()
      : key_("account-test-key"), jwks_([this](const LoopbackRequest&) {
          return LoopbackResponse::json(jwks_json(key_));
        }) {
    ::setenv(auth::JWKS_URL_SETTING, jwks_.url("/jwks").c_str(), 1);
    auth::TokenVerifier::Options o;
    o.project_id = ACCOUNT_PROJECT;
    auth::set_default_verifier(std::make_shared<auth::TokenVerifier>(o));
  }
  ~SigningKeys() {
    auth::set_default_verifier(nullptr);
    ::unsetenv(auth::JWKS_URL_SETTING);
  }
  std::string token(const std::string& uid, std::int64_t expires_in = 3600) const {
    const auto now = static_cast<std::int64_t>(unix_now());
    return sign_rs256(key_, json::object{{"iss", std::string(auth::ISSUER_PREFIX) + ACCOUNT_PROJECT},
                                         {"aud", ACCOUNT_PROJECT},
                                         {"sub", uid},
                                         {"user_id", uid},
                                         {"email", uid + "@example.com"},
                                         {"name", "User " + uid},
                                         {"iat", now - 60},
                                         {"auth_time", now - 60},
                                         {"exp", now + expires_in}});
  }

 private:
  TestRsaKey key_;
  LoopbackServer jwks_;
};

// A collector that answers one calm reading.
class CalmMachine : public collector::Collector {
 public:
  Sample take() override {
    Sample s;
    s.ts = unix_now();
    s.cpu = 5;
    s.ram_percent = 30;
    s.ram_used_bytes = 1ll << 30;
    s.ram_total_bytes = 8ll << 30;
    s.disk_percent = 40;
    return s;
  }
};

class BoardUnderTest {
 public:
  explicit BoardUnderTest(const std::filesystem::path& data_dir) {
    app::BoardOptions bo;
    bo.collector = std::make_shared<CalmMachine>();
    bo.session_locked = [] { return false; };
    app::AppOptions ao;
    ao.web_dist = data_dir / "no-web-dist";
    ao.data_dir = data_dir;
    ao.lifespan = app::board_lifespan(bo);
    app_ = app::create_app(std::move(ao));
    app::mount_board(*app_);
    server_ = std::make_unique<TestServer>(app_->http);
  }
  ~BoardUnderTest() { stop(); }
  void stop() {
    if (!server_) return;
    server_->stop();
    server_.reset();
    app_.reset();
  }
  Runtime& rt() { return *app_->state.runtime; }
  unsigned short port() const { return server_->port(); }

  HttpResult call(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "", HeaderList headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(server_->port(), method, target, body, headers);
  }

 private:
  std::unique_ptr<app::BoardApp> app_;
  std::unique_ptr<TestServer> server_;
};

// Polls `done` for up to `seconds`.
inline bool eventually(const std::function<bool()>& done, double seconds = 15) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace vexmoor::testing
