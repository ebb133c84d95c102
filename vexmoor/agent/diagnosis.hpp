// The model-free diagnosis: a fixed, ordered rule list over the latest sample,
// a recogniser for a few plain chat orders, and the one function that copies a
// diagnosis (local or from the model) onto a board card. Pure: the result
// depends only on the arguments and the protected process ids.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::agent {

// Trigger kind to the sample field it watches.
inline constexpr std::array<std::pair<std::string_view, double Sample::*>, 3> _SPIKE_ATTR{{
    {"cpu_spike", &Sample::cpu},
    {"ram_spike", &Sample::ram_percent},
    {"disk_spike", &Sample::disk_util},
}};

// Name fragments of the user's own heavy work, tested in this order.
inline constexpr std::array<std::string_view, 21> _WORK_HINTS{
    "code",  "devenv", "blender", "premiere", "afterfx", "ffmpeg",  "handbrake",
    "obs",   "unity",  "unreal",  "compiler", "msbuild", "cargo",   "node",
    "python", "chrome", "msedge", "firefox",  "zoom",    "teams",   "slack"};

// The verdict for the latest sample (null: none yet) and the card's trigger;
// `ring` (the recent samples, when the caller has them) shows a process that
// has kept one core busy. Never fails.
Diagnosis local_diagnosis(const Sample* sample, std::string_view trigger_kind = {},
                          std::string_view trigger_detail = {},
                          const collector::Ring* ring = nullptr);

// A diagnosis for a recognised plain chat order, or nothing.
std::optional<Diagnosis> local_from_chat(std::string_view message, const Sample* sample);

// Copies the diagnosis onto the card, sets its colour and status, and returns
// the same card. The caller stores it.
Incident& apply_diagnosis(Incident& incident, const Diagnosis& diagnosis);

// The card colour for a diagnosis.
Color _color_for(const Diagnosis& diagnosis);

// A spike trigger's watched value has already fallen below the spike floor.
bool _burst_already_over(const Sample& sample, std::string_view trigger_kind);

// The process name looks like the user's own heavy work.
bool _looks_like_work(const ProcessSnap& proc);

}  // namespace vexmoor::agent
