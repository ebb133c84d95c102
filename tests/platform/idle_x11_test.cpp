// Seconds since input on Linux, read from a real X server (Xvfb) and moved by
// real input (xdotool); 0 without a display.
#include "support/x_display.hpp"
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "vexmoor/platform/desktop.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;

class ScopedDisplay {
 public:
  explicit ScopedDisplay(std::optional<std::string> value) {
    if (const char* v = std::getenv("DISPLAY")) old_ = v;
    if (value) vexmoor::platform::set_env("DISPLAY", value->c_str());
    else vexmoor::platform::unset_env("DISPLAY");
  }
  ~ScopedDisplay() {
    if (old_) vexmoor::platform::set_env("DISPLAY", old_->c_str());
    else vexmoor::platform::unset_env("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

// A display number whose socket is not taken.
int free_display() {
  for (int n = 90 + ::getpid() % 400;; ++n)
    if (vexmoor::testing::x_display_free(n)) return n;
}

// Waits until `pred` holds, up to `seconds`.
template <class P>
bool eventually(P pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(IdleX11, WithoutADisplayIdleIsZero) {
  {
    ScopedDisplay none(std::nullopt);
    EXPECT_EQ(seconds_since_input(), 0.0);
  }
  ScopedDisplay nowhere(":" + std::to_string(free_display()));
  EXPECT_EQ(seconds_since_input(), 0.0);
}

TEST(IdleX11, InputUnderXvfbResetsTheIdleClock) {
  const char* xvfb = "/usr/bin/Xvfb";
  const char* xdotool = "/usr/bin/xdotool";
  if (!fs::exists(xvfb) || !fs::exists(xdotool))
    GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup.sh";
  const std::string display = ":" + std::to_string(free_display());
  // A local socket only: no TCP listener.
  testing::ChildProcess server(xvfb, {display, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 20.0)) << server.err();
  ScopedDisplay on(display);

  ASSERT_TRUE(eventually([] { return seconds_since_input() >= 1.5; }, 15.0))
      << "idle stayed at " << seconds_since_input();
  const double before = seconds_since_input();
  testing::ChildProcess move(xdotool, {"mousemove", "200", "150"}, {{"DISPLAY", display}});
  ASSERT_EQ(move.wait(20.0), 0) << move.err();
  const double after = seconds_since_input();
  EXPECT_LT(after, 1.0) << "before input: " << before;
  EXPECT_LT(after, before);

  // The server going away ends neither the probe nor the program.
  server.signal(SIGKILL);
  server.wait(10.0);
  EXPECT_GE(seconds_since_input(), 0.0);
  EXPECT_TRUE(eventually([] { return seconds_since_input() == 0.0; }, 5.0));
}

}  // namespace
}  // namespace vexmoor::platform
