// Reads Glances' per-plugin payloads from a Glances web server child.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "vexmoor/collector/glances_map.hpp"

namespace vexmoor::collector {

// Fetches the raw per-plugin payloads.
class PluginReader {
 public:
  virtual ~PluginReader() = default;
  virtual PluginPayloads read() = 0;
};

struct GlancesOptions {
  std::string program = "glances";  // looked up on PATH when it has no slash
  double refresh_s = 1.0;           // Glances' own refresh period
  std::chrono::milliseconds start_timeout{20000};
  std::chrono::milliseconds request_timeout{2000};
  // After a failed start the next attempt waits this long, doubling up to
  // the maximum.
  std::chrono::milliseconds restart_backoff{5000};
  std::chrono::milliseconds restart_backoff_max{60000};
};

// Finds `program` on PATH (or checks it when it holds a slash); empty when
// there is no executable of that name.
std::string find_program(const std::string& program);

// Starts `glances -w` on 127.0.0.1 on the first read (again after it died),
// detects its REST API version and reads each plugin. Glances 3.x payloads
// are normalised into the 4.x shapes (cumulative disk counters with
// per-second rates, memory_info as a map with rss).
class LiveGlancesReader : public PluginReader {
 public:
  explicit LiveGlancesReader(GlancesOptions options = {});
  ~LiveGlancesReader() override;
  LiveGlancesReader(const LiveGlancesReader&) = delete;
  LiveGlancesReader& operator=(const LiveGlancesReader&) = delete;

  PluginPayloads read() override;

  // The running child's id (0 when none), its port and REST API version.
  long child_pid() const;
  int port() const;
  int api_version() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Glances 3.x -> 4.x shapes, kept pure for tests. `state` carries the
// cumulative disk counters between calls.
struct Glances3DiskState {
  struct Disk {
    std::int64_t read_bytes = 0, write_bytes = 0;
    double last_time_since_update = -1.0;
    std::int64_t last_read = -1, last_write = -1;
  };
  std::vector<std::pair<std::string, Disk>> disks;
};
json::value normalise_glances3_diskio(const json::value& payload, Glances3DiskState& state);
json::value normalise_glances3_processlist(const json::value& payload);
// Process rows as the board reads them: state letters become words, and for
// Glances 3.x memory_info lists become {rss, vms}.
json::value normalise_processlist(const json::value& payload, bool glances3);
// Python's json writes NaN and Infinity; this turns them into null.
std::string sanitise_json(std::string text);

}  // namespace vexmoor::collector
