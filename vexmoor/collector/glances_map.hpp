// Pure mapping from Glances per-plugin payloads to one Sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/base/sample_records.hpp"

namespace vexmoor::collector {

// Plugins read, in this order.
inline constexpr std::array<std::string_view, 9> GLANCES_PLUGINS{
    "cpu", "mem", "fs", "diskio", "processlist", "gpu", "sensors", "load", "memswap"};

// Plugin name -> raw payload; a plugin that failed to read is absent.
using PluginPayloads = json::object;

// Rows of a payload (a list of maps, one map of statistics, or an index of
// name -> row map); `name_key` names the row's identifying member.
std::vector<json::object> payload_rows(const json::value* payload,
                                       std::string_view name_key = {});

// Lenient numbers: missing, null or unconvertible read as 0.
double as_real(const json::value* v);
std::int64_t as_int(const json::value* v);

// The sample and the new DiskPrev. `system_drive` is the Windows system drive
// (empty elsewhere, where the root file system is "/").
std::pair<Sample, DiskPrev> snapshot_from_glances(const PluginPayloads& plugins, double ts,
                                                  double idle_seconds = 0.0,
                                                  const std::vector<std::int64_t>& hung_pids = {},
                                                  const std::optional<DiskPrev>& disk_prev = {},
                                                  std::optional<std::string> system_drive = {});

}  // namespace vexmoor::collector
