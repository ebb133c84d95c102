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
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/app/app.hpp"
#include "vexmoor/app/board_assembly.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor::testing {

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
  app::AppState& state() { return app_->state; }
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
