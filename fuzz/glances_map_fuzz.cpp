// The Glances mapping over arbitrary JSON: any payload shape must map to a
// Sample without failing, with at most 12 processes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexmoor/collector/glances_map.hpp"
#include "vexmoor/collector/glances_source.hpp"

using namespace vexmoor;
using namespace vexmoor::collector;

namespace {
void check(const Sample& s) {
  if (s.processes.size() > 12) std::abort();
  for (const auto& p : s.processes)
    if (p.pid <= 0 || p.name.empty()) std::abort();
  if (!(s.disk_util >= 0.0 && s.disk_util <= 100.0)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) parsed = parse_json(sanitise_json(text));
  if (!parsed) return 0;

  // As a whole plugin map, and as the payload of every plugin at once.
  PluginPayloads plugins;
  if (parsed->is_object()) plugins = parsed->as_object();
  PluginPayloads every;
  for (auto name : GLANCES_PLUGINS) every[name] = *parsed;

  Glances3DiskState state;
  for (PluginPayloads* p : {&plugins, &every}) {
    if (auto* d = p->if_contains("diskio")) *d = normalise_glances3_diskio(*d, state);
    if (auto* pl = p->if_contains("processlist")) *pl = normalise_processlist(*pl, true);
    auto [s1, prev] = snapshot_from_glances(*p, 10.0, 0.0, {1, 2});
    check(s1);
    auto [s2, prev2] = snapshot_from_glances(*p, 11.0, 0.0, {}, prev, std::string("C:"));
    check(s2);
    (void)dump_json(to_json(s2));
  }
  for (std::string_view key : {"", "pid", "disk_name", "mnt_point"}) (void)payload_rows(&*parsed, key);
  return 0;
}
