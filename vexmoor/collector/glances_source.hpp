// Reads Glances' per-plugin payloads from a Glances web server child.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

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
  double refresh_s = 1.0;           // the board's reading period
  // The process list is the dearest part of a refresh by far, so it is
  // refreshed on the first read at least this long after the last one;
  // CPU, memory and disks are fresh on every read.
  double process_refresh_s = 4.0;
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

// The command that starts the Glances web server on 127.0.0.1:`port` with
// only the plugins the board reads, no server-side cache (each request
// refreshes what is due) and the settings file `config`. `interpreter` is
// the Python that runs `program` when it is a Python script (empty
// otherwise); then a short launcher runs Glances in it without the extended
// statistics of the top process (its memory maps and sockets, which only
// the terminal view shows and which cost as much as the rest of a refresh).
std::vector<std::string> glances_command(const std::string& program,
                                         const std::vector<std::string>& interpreter, int port,
                                         const std::string& config,
                                         const GlancesOptions& options);
// The settings file's text: refresh periods and the Debian defaults for the
// disks and file systems left out.
std::string glances_config(const GlancesOptions& options);
// The interpreter (with its argument, for "#!/usr/bin/env python3") named
// by the first line of `program` when that names a Python; empty otherwise.
std::vector<std::string> python_interpreter(const std::string& program);

// Starts the Glances web server on the first read (again after it died),
// detects its REST API version and reads every plugin with one request for
// the all-plugins answer (each plugin on its own when that answer fails). Glances 3.x payloads are normalised into the 4.x
// shapes (cumulative disk counters with per-second rates, memory_info as a
// map with rss, the CPU total of this refresh).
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
  // HTTP requests made to the child for readings (start-up probes aside).
  std::uint64_t reading_requests() const;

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
// Glances 3.x keeps its CPU total for three seconds whatever the refresh;
// the same figure, 100 - idle - iowait, is taken from the time shares of
// this refresh instead when they are there.
json::value normalise_glances3_cpu(const json::value& payload);
// The nine plugins out of an all-plugins answer, normalised for `api`; a
// plugin that is missing or null is left out. `disk_state` as above.
PluginPayloads plugins_from_all(json::value all, int api, Glances3DiskState& disk_state);
// Process rows as the board reads them: state letters become words, and for
// Glances 3.x memory_info lists become {rss, vms}.
json::value normalise_processlist(const json::value& payload, bool glances3);
// Python's json writes NaN and Infinity; this turns them into null.
std::string sanitise_json(std::string text);

}  // namespace vexmoor::collector
