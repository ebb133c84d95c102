// The live Glances reader: a `glances -w` child on a loopback port, read
// over its REST API with one all-plugins request per reading.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexmoor/collector/glances_source.hpp"
#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/http/http_client.hpp"
#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::collector {

std::string find_program(const std::string& program) { return platform::find_program(program); }

// ------------------------------------------------------------ live reader

struct LiveGlancesReader::Impl {
  GlancesOptions opt;
  mutable std::mutex mu;
  platform::ChildProcess child;
  int port = 0;
  int api = 0;
  std::string body;
  Glances3DiskState disk_state;
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds backoff{0};
  std::string config;  // the settings file while the child starts
  std::uint64_t requests = 0;

  explicit Impl(GlancesOptions o) : opt(std::move(o)), backoff(opt.restart_backoff) {}

  ~Impl() {
    stop_child();
    remove_config();
  }

  // GET http://127.0.0.1:<port><path>; the status code, 0 when unreachable.
  long get(const std::string& path, std::chrono::milliseconds timeout) {
    body.clear();
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.follow_redirects = false;
    r.compressed = false;  // gzip would cost the child more than the bytes save
    r.timeout_s = static_cast<double>(timeout.count()) / 1000.0;
    r.connect_timeout_s = static_cast<double>(std::min<long>(timeout.count(), 1000)) / 1000.0;
    long code = 0;
    try {
      http::Response res = http::send(r);
      code = res.status;
      body = std::move(res.body);
    } catch (const std::exception&) {
      return 0;
    }
    return code;
  }

  bool child_alive() { return child.running(); }

  void stop_child() { child.stop(); }

  // The settings file only has to last until Glances has read it at start.
  void remove_config() {
    if (config.empty()) return;
    std::error_code ec;
    std::filesystem::remove(platform::path_from_utf8(config), ec);
    config.clear();
  }

  void start_child() {
    std::string exe = find_program(opt.program);
    if (exe.empty()) throw std::runtime_error("glances is not installed");
    port = platform::free_loopback_port();
    if (port <= 0) throw std::runtime_error("no free loopback port for glances");
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    remove_config();
    std::random_device rd;
    char name[64];
    std::snprintf(name, sizeof name, "vexmoor-glances-%08x%08x.conf", rd(), rd());
    config = platform::path_to_utf8(dir / name);
    // Written afresh: a file or link planted under that name is replaced.
    platform::write_private_file(platform::path_from_utf8(config), glances_config(opt), true);
    try {
      child.start(glances_command(exe, python_interpreter(exe), port, config, opt));
    } catch (...) {
      remove_config();
      throw;
    }
    api = 0;
    disk_state = {};
    auto deadline = std::chrono::steady_clock::now() + opt.start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_alive()) {
        remove_config();
        throw std::runtime_error("glances exited during start");
      }
      for (int version : {4, 3}) {
        if (get("/api/" + std::to_string(version) + "/pluginslist",
                std::chrono::milliseconds(1000)) == 200) {
          api = version;
          remove_config();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop_child();
    remove_config();
    throw std::runtime_error("glances did not answer in time");
  }

  PluginPayloads read() {
    std::lock_guard lock(mu);
    if (!child_alive()) {
      // A glances that cannot start is not retried every second.
      auto now = std::chrono::steady_clock::now();
      if (now < retry_at) throw std::runtime_error("glances failed to start; waiting to retry");
      try {
        start_child();
        backoff = opt.restart_backoff;
      } catch (...) {
        retry_at = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, opt.restart_backoff_max);
        throw;
      }
    }
    std::string prefix = "/api/" + std::to_string(api) + "/";
    ++requests;
    long code = get(prefix + "all", opt.request_timeout);
    if (code == 0) {
      // Refused or timed out: a wedged child is replaced on the next read.
      stop_child();
      throw std::runtime_error("glances did not answer");
    }
    if (code == 200) {
      // The answer's tree in a few large blocks, freed together once the
      // sample is made: thousands of small nodes a second would otherwise
      // leave the allocator's arenas fragmented, and resident.
      auto sp = json::make_shared_resource<json::monotonic_resource>(body.size() * 4);
      auto parsed = parse_json(body, sp);
      if (!parsed) parsed = parse_json(sanitise_json(body), sp);
      if (parsed && parsed->is_object()) {
        PluginPayloads out = plugins_from_all(std::move(*parsed), api, disk_state);
        if (!out.empty()) return out;
      }
    }
    // One plugin that fails makes Glances refuse the whole answer; the
    // others are then read one by one.
    json::object each;
    bool unreachable = false;
    for (std::string_view plugin : GLANCES_PLUGINS) {
      ++requests;
      code = get(prefix + std::string(plugin), opt.request_timeout);
      if (code == 0) {
        unreachable = true;  // refused or timed out: the rest would wait too
        break;
      }
      if (code != 200) continue;
      auto parsed = parse_json(body);
      if (!parsed) parsed = parse_json(sanitise_json(body));
      if (parsed) each[plugin] = std::move(*parsed);
    }
    PluginPayloads out = plugins_from_all(json::value(std::move(each)), api, disk_state);
    if (out.empty()) {
      if (unreachable) stop_child();
      throw std::runtime_error("glances did not answer");
    }
    return out;
  }
};

LiveGlancesReader::LiveGlancesReader(GlancesOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
LiveGlancesReader::~LiveGlancesReader() = default;
PluginPayloads LiveGlancesReader::read() { return impl_->read(); }
long LiveGlancesReader::child_pid() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<long>(impl_->child.pid());
}
int LiveGlancesReader::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}
int LiveGlancesReader::api_version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->api;
}
std::uint64_t LiveGlancesReader::reading_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace vexmoor::collector
