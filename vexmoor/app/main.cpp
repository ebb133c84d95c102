// The entry point: helper-child routing, the command line, the loopback
// check, and the launch: serve only, a window with the API in this process,
// or a window attached to a running API.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vexmoor/app/app.hpp"
#include "vexmoor/app/desktop.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/app/helper.hpp"
#include "vexmoor/auth/firebase.hpp"
#include "vexmoor/net/sentry.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/heap.hpp"
#include "vexmoor/platform/words.hpp"

namespace {

using namespace vexmoor;

constexpr const char* USAGE =
    "usage: vexmoor [-h] [--host HOST] [--port PORT] [--app] [--no-window] [--hidden]\n";
constexpr const char* HELP =
    "\n"
    "Vexmoor board (localhost only)\n"
    "\n"
    "options:\n"
    "  -h, --help   show this help message and exit\n"
    "  --host HOST  Bind address (default 127.0.0.1)\n"
    "  --port PORT  Loopback port (dev default 8765; frozen picks a free port)\n"
    "  --app        %s\n"
    "  --no-window  Serve only; do not open a window (even when frozen)\n"
    "  --hidden     Start with the window hidden (tray / menu bar only)\n";

struct Options {
  std::string host{config::HOST};
  std::optional<int> port;
  bool app = false;
  bool no_window = false;
  bool hidden = false;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "%svexmoor: error: %s\n", USAGE, message.c_str());
  std::exit(2);
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// An integer with optional sign and surrounding blanks. Values past the int
// range are clamped: any of them is off the port range all the same, so a
// huge one chooses from the default port and a hugely negative one takes a
// system port, as their exact values would.
std::optional<int> parse_port(const std::string& text) {
  std::string t = config::trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  long long n = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    n = std::min<long long>(n * 10 + (t[i] - '0'), 1LL << 40);
  }
  if (negative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

// Long options may be shortened to any unique prefix, as usual for this
// kind of command line.
Options parse_options(const std::vector<std::string>& args) {
  static const std::vector<std::string> names = {"--help", "--host", "--port", "--app",
                                                 "--no-window", "--hidden"};
  Options o;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h") arg = "--help";
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    std::string name;
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::vector<std::string> hits;
      for (const auto& n : names) {
        if (n == arg) {
          hits = {n};
          break;
        }
        if (n.rfind(arg, 0) == 0) hits.push_back(n);
      }
      if (hits.size() > 1) {
        std::string list;
        for (const auto& h : hits) list += (list.empty() ? "" : ", ") + h;
        usage_error("ambiguous option: " + arg + " could match " + list);
      }
      if (hits.size() == 1) name = hits[0];
    }
    if (name.empty()) {
      unknown.push_back(args[i]);
      continue;
    }
    auto value = [&](const char* meta) -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1 &&
                                   !std::isdigit(static_cast<unsigned char>(args[i + 1][1]))))
        usage_error("argument " + name + ": expected one argument");
      (void)meta;
      return args[++i];
    };
    if (name == "--help") {
      std::fputs(USAGE, stdout);
      const std::string app_option(platform::words().app_option);
      std::printf(HELP, app_option.c_str());
      std::exit(0);
    } else if (name == "--host") {
      o.host = value("HOST");
    } else if (name == "--port") {
      std::string v = value("PORT");
      auto p = parse_port(v);
      if (!p) usage_error("argument --port: invalid int value: '" + v + "'");
      o.port = *p;
    } else {
      if (inline_value) usage_error("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      if (name == "--app") o.app = true;
      else if (name == "--no-window") o.no_window = true;
      else if (name == "--hidden") o.hidden = true;
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    usage_error("unrecognized arguments: " + list);
  }
  return o;
}

// A failure that escaped everything: reported (when reporting is on) with a
// short wait for it to leave, then the usual abort.
[[noreturn]] void on_terminate() {
  observability::report_unhandled("terminate", std::current_exception());
  observability::flush_error_reports(2.0);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);

  // The elevated helper child comes before anything else.
  if (args.size() >= 2 && args[0] == "-m" && args[1] == "vexmoor.terminal.helper")
    return app::helper_main(std::vector<std::string>(args.begin() + 2, args.end()));

  platform::tune_heap();
  std::set_terminate(on_terminate);
  try {
    // SENTRY_DSN takes effect from here (setup_logging keeps the same client).
    sentry::install();
    const bool frozen = config::current().FROZEN;
    if (frozen) {
      listen::pin_frozen_stdio(true);
      config::assert_prod_config();
    }

    Options o = parse_options(args);
    if (!app::loopback_host(o.host)) stop("Refusing to bind off localhost. Use 127.0.0.1.");
    if (std::string why = auth::emulator_startup_refusal(); !why.empty()) stop(why);

    bool want_window = (frozen || o.app) && !o.no_window;
    if (want_window) {
      // A running copy asked to show its window may then take the foreground.
      platform::allow_focus_handover();
      if (listen::try_focus_existing()) return 0;
      int status = 0;
      if (o.app) {
        // A window onto the API another process serves.
        listen::AttachTarget target = listen::resolve_attach_target(o.host, o.port, frozen);
        status = app::run_desktop(target.host, target.port, /*start_api=*/false, o.hidden);
      } else {
        status = app::run_desktop(o.host, o.port.value_or(0), /*start_api=*/true, o.hidden);
      }
      observability::flush_error_reports(2.0);
      return status;
    }
    app::ServeOptions serve;
    serve.host = o.host;
    serve.port = o.port;
    serve.frozen = frozen;
    int status = app::serve_only(std::move(serve));
    observability::flush_error_reports(2.0);
    return status;
  } catch (const listen::StopError& e) {
    if (!e.alerted()) stop(e.what());
    return 1;
  } catch (const std::exception& e) {
    observability::report_unhandled("start", std::current_exception());
    observability::flush_error_reports(2.0);
    stop(std::string("Vexmoor could not start: ") + e.what());
  }
}
