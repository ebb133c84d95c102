// The two window probes: time since the user's last input and hung windows.
// Off Windows they read 0 and an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::collector {

// Seconds since the last keyboard or mouse input (>= 0).
double seconds_since_input();

// Ids of processes owning a visible top-level window that does not respond;
// unique, first-seen order, never the board's own id.
std::vector<std::int64_t> hung_pids();

// This process's id.
std::int64_t current_process_id();

// The Windows system drive (SystemDrive, default "C:"); none elsewhere, where
// the system drive's root is "/".
std::optional<std::string> system_drive();

// `pids` without `current_pid` (default: this process), order kept.
std::vector<std::int64_t> omit_current_pid(std::vector<std::int64_t> pids,
                                           std::optional<std::int64_t> current_pid = std::nullopt);

// The hung-window probe's answer from the ids met in the walk: each id once,
// first-seen order, without `current_pid` (default: this process).
std::vector<std::int64_t> unique_hung_pids(const std::vector<std::int64_t>& seen,
                                           std::optional<std::int64_t> current_pid = std::nullopt);

// True when pid > 0 and pid differs from `current_pid` (default: this process).
bool should_probe_hung(std::int64_t pid, std::optional<std::int64_t> current_pid = std::nullopt);

}  // namespace vexmoor::collector
