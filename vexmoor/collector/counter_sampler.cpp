// The Sampler over the system counters (Windows): processor, memory, the
// system drive, the disks' counters and the process list, with the same
// per-process bookkeeping and disk arithmetic as the text-reading one.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexmoor/base/ids.hpp"
#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/process_table.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/collector/sampler_backends.hpp"
#include "vexmoor/collector/windows.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/platform/machine_counters.hpp"

namespace vexmoor::collector {

namespace {

// Process times come in 100 ns units and sizes in bytes.
constexpr long TICKS_PER_SECOND = 10'000'000;

// Holds what must survive between readings: the last processor and disk counters, the process
// buffer and the per-process table. Percentages and rates are differences against these, so one
// instance has to serve successive take() calls.
struct CounterBackend final : SamplerBackend {
  platform::MachineCounters counters;
  std::optional<platform::CpuTimes> cpu_prev;
  std::optional<DiskPrev> disk_prev;
  std::vector<platform::ProcessCounters> procs;
  // The 1 goes with sizes that are already bytes: processes() puts a byte count in rss_pages, so
  // no page factor may be applied.
  ProcessTable table{TICKS_PER_SECOND, 1};

  CounterBackend() {
    procs.reserve(512);
    // The baseline is read here and failure throws, so take() can dereference cpu_prev without a
    // test.
    cpu_prev = counters.cpu_times();
    if (!cpu_prev) throw std::runtime_error("the processor times cannot be read");
  }

  std::string_view source() const override { return "system counters"; }

  void processes(Sample& out, double mono) {
    counters.processes(procs);
    // The name lookup below is a binary search by pid and needs this order.
    std::sort(procs.begin(), procs.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    table.begin(mono);
    for (const auto& p : procs) {
      if (!p.readable) {
        // An unreadable process is still reported to the table, with a null reading instead of
        // invented zeros.
        table.observe(p.pid, nullptr);
        continue;
      }
      procfs::PidStat st;
      st.comm = p.name;
      st.state = 'R';
      st.utime = p.cpu_100ns;
      st.starttime = p.created;
      st.rss_pages = p.resident_bytes;
      table.observe(p.pid, &st);
    }
    // Names longer than the table keeps are completed from the list.
    out.processes = table.top(_TOP_N, out.hung_pids, [&](std::int64_t pid) -> std::string_view {
      // The returned view points into procs, which stays unchanged until the next processes()
      // call. A pid that is not in the list yields an empty view.
      auto it = std::lower_bound(procs.begin(), procs.end(), pid,
                                 [](const auto& p, std::int64_t id) { return p.pid < id; });
      return it != procs.end() && it->pid == pid ? std::string_view(it->name) : std::string_view();
    }, platform::process_owner);
  }

  Sample take() override {
    Sample s;
    s.ts = unix_now();
    const double mono = mono_now();

    auto cpu = counters.cpu_times();
    if (!cpu) throw std::runtime_error("the processor times cannot be read");
    // Idle time is counted inside kernel time, so kernel plus user is the whole. With kernel +80,
    // user +20 and idle +70, the total is 100 and the load is 30 %.
    const std::uint64_t total = (cpu->kernel - cpu_prev->kernel) + (cpu->user - cpu_prev->user);
    const std::uint64_t idle = cpu->idle - cpu_prev->idle;
    // Two equal readings would divide by zero, and idle above total would wrap the unsigned
    // subtraction; s.cpu then keeps its initial value.
    if (total > 0 && idle <= total)
      s.cpu = static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
    cpu_prev = cpu;

    auto mem = counters.memory();
    if (!mem) throw std::runtime_error("the memory status cannot be read");
    s.ram_total_bytes = mem->total;
    s.ram_used_bytes = mem->total - mem->available;
    s.ram_percent = static_cast<double>(s.ram_used_bytes) / static_cast<double>(mem->total) * 100.0;

    s.disk_percent = counters.system_disk_percent();
    if (auto d = counters.disks())
      apply_disk_counters(s, disk_prev, d->read_bytes, d->write_bytes, d->busy_ms);

    // Must come before processes(), which hands out.hung_pids to the table.
    s.hung_pids = hung_pids();
    processes(s, mono);
    // The list is read afresh in each take(), so it shares the sample's time.
    s.processes_ts = s.ts;
    s.idle_seconds = seconds_since_input();
    return s;
  }
};

}  // namespace

std::unique_ptr<SamplerBackend> counter_backend() { return std::make_unique<CounterBackend>(); }

}  // namespace vexmoor::collector
