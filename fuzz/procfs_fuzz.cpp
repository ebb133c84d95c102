// Every /proc parser over arbitrary text: none may crash, hang or read out of
// bounds, and what they return must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexmoor/collector/procfs.hpp"

using namespace vexmoor::collector::procfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto st = parse_pid_stat(text)) {
    if (st->comm.data() < text.data() || st->comm.data() + st->comm.size() > text.data() + size)
      std::abort();
    (void)status_word(st->state);
  }
  if (auto cpu = parse_proc_stat_cpu(text)) {
    if (cpu->busy > cpu->total) std::abort();
    double p = cpu_busy_percent(CpuTimes{}, *cpu);
    if (!(p >= 0.0 && p <= 100.0)) std::abort();
  }
  if (auto mem = parse_meminfo(text)) {
    if (mem->total <= 0 || mem->available < 0 || mem->available > mem->total) std::abort();
  }
  std::vector<std::string_view> names;
  auto totals = parse_diskstats(text, [&](std::string_view n) {
    names.push_back(n);
    return n.size() % 2 == 0;
  });
  if (totals.disks < 0) std::abort();
  auto whole = whole_disks_by_name(names);
  if (whole.size() > names.size()) std::abort();
  auto base = cmdline_basename(text);
  if (base.size() > size) std::abort();
  return 0;
}
