// The Sampler over the kernel's statistics texts.
//
// One take() reads the machine-wide CPU, memory and disk texts, the root file
// system's fullness and the stat text of every process; buffers and
// per-process state are reused from tick to tick so a steady machine costs
// no allocation beyond the returned Sample, and each process's stat text is
// read again through the descriptor opened for it the tick before.
#include "vexmoor/collector/sampler.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/collector/process_table.hpp"
#include "vexmoor/collector/procfs.hpp"
#include "vexmoor/collector/sampler_backends.hpp"
#include "vexmoor/collector/windows.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/platform/kernel_stats.hpp"
#include "vexmoor/platform/time.hpp"

namespace vexmoor::collector {

void apply_disk_counters(Sample& s, std::optional<DiskPrev>& prev, std::uint64_t read_bytes,
                         std::uint64_t write_bytes, std::uint64_t busy_ms) {
  // Clearing the top bit keeps the signed value from going negative: 2^63 + 5 becomes 5.
  auto clip = [](std::uint64_t v) { return static_cast<std::int64_t>(v & 0x7fffffffffffffffULL); };
  Throughput t = throughput(prev, s.ts, clip(read_bytes), clip(write_bytes), clip(busy_ms));
  prev = t.prev;
  s.disk_read_bps = t.read_bps;
  s.disk_write_bps = t.write_bps;
  s.disk_util = t.busy_percent;
}

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Reads the machine-wide texts in turn into buf and the per-process ones into small. A view
// returned by a read is used before the same buffer is filled again; a new read placed between the
// two would change the text under the parser.
struct KernelTextBackend final : SamplerBackend {
  platform::KernelStats kernel;

  std::optional<procfs::CpuTimes> cpu_prev;
  std::optional<DiskPrev> disk_prev;
  std::vector<std::string> whole_disks;
  int disk_refresh_countdown = 0;

  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::vector<char> small = std::vector<char>(4096);
  std::vector<std::int64_t> pids;
  // Built from kernel, which must therefore stay declared above it: members are initialised in
  // declaration order.
  ProcessTable table{kernel.clock_ticks(), kernel.page_size()};

  KernelTextBackend() {
    pids.reserve(1024);
    // Baseline for the first take(); if it cannot be parsed, that take() leaves s.cpu as it was
    // and stores its own reading for the next.
    cpu_prev = read_cpu();
  }

  std::string_view source() const override { return "kernel statistics"; }

  std::optional<procfs::CpuTimes> read_cpu() {
    return procfs::parse_proc_stat_cpu(kernel.read("stat", buf));
  }

  void refresh_whole_disks() {
    if (auto disks = kernel.physical_disks()) {
      whole_disks = std::move(*disks);
      return;
    }
    // The system does not say: judge the names of the disk counters.
    whole_disks.clear();
    std::string_view text = kernel.read("diskstats", buf);
    std::vector<std::string_view> names;
    while (!text.empty()) {
      auto nl = text.find('\n');
      if (auto l = procfs::parse_diskstats_line(text.substr(0, nl))) names.push_back(l->name);
      // A last line without a newline empties the view and ends the loop.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    // The names are views into the text, so they are copied into strings before the next read into
    // buf.
    for (auto n : procfs::whole_disks_by_name(names)) whole_disks.emplace_back(n);
  }

  void processes(Sample& out, double mono) {
    kernel.process_ids(pids);
    table.begin(mono);
    char path[40];
    for (std::int64_t pid : pids) {
      // Ascending, through descriptors kept from the last tick.
      const std::string_view text = kernel.process_stat(pid, small);
      if (text.empty()) {
        table.observe(pid, nullptr);
        continue;
      }
      auto ps = procfs::parse_pid_stat(text);
      // A text that does not parse is passed as null too, which keeps the process's state for the
      // next tick.
      table.observe(pid, ps ? &*ps : nullptr);
    }
    // By now the stat texts are parsed, so path and small can serve the command lines. The longest
    // path, a 20-character number with "/cmdline" and the terminator, takes 29 of the 40 bytes.
    out.processes = table.top(_TOP_N, out.hung_pids, [&](std::int64_t pid) {
      std::snprintf(path, sizeof path, "%lld/cmdline", static_cast<long long>(pid));
      return kernel.read(path, small);
    }, platform::process_owner);
  }

  Sample take() override {
    Sample s;
    s.ts = unix_now();
    double mono = mono_now();

    if (auto cpu = read_cpu()) {
      if (cpu_prev) s.cpu = procfs::cpu_busy_percent(*cpu_prev, *cpu);
      cpu_prev = cpu;
    } else {
      throw std::runtime_error("cannot read /proc/stat");
    }

    auto mem = procfs::parse_meminfo(kernel.read("meminfo", buf));
    if (!mem) throw std::runtime_error("cannot read /proc/meminfo");
    s.ram_total_bytes = mem->total;
    // Used means not available: 16 GB with 12 GB available count as 4 GB used, 25 %.
    s.ram_used_bytes = mem->total - mem->available;
    s.ram_percent = static_cast<double>(s.ram_used_bytes) / static_cast<double>(mem->total) * 100.0;

    const platform::KernelStats::RootDisk root = kernel.root_disk();
    s.disk_percent = root.percent;
    s.system.disk_total_bytes = root.total_bytes;
    s.system.disk_free_bytes = root.free_bytes;
    s.system.cores = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    if (auto load = procfs::parse_loadavg(kernel.read("loadavg", buf))) {
      s.system.load_1 = (*load)[0];
      s.system.load_5 = (*load)[1];
      s.system.load_15 = (*load)[2];
    }
    s.system.uptime_s = platform::uptime_seconds();

    // Starts at 0, so the first take() lists the disks; the next 60 count down from 60 to 1, and
    // the one after lists them again.
    if (disk_refresh_countdown-- <= 0) {
      refresh_whole_disks();
      disk_refresh_countdown = 60;
    }
    // Read after the refresh, whose fallback fills the same buffer.
    std::string_view ds = kernel.read("diskstats", buf);
    // Partitions are left out by this test, as their traffic is already in the counters of the
    // whole disk.
    auto totals = procfs::parse_diskstats(ds, [&](std::string_view name) {
      for (const auto& w : whole_disks)
        if (w == name) return true;
      return false;
    });
    // With no disk matched, the rates keep their defaults and disk_prev stays, so the next reading
    // is measured against the older one.
    if (totals.disks > 0)
      apply_disk_counters(s, disk_prev, totals.read_bytes, totals.write_bytes, totals.busy_ms);

    // Needed before processes(), which passes the list on to flag hung entries.
    s.hung_pids = hung_pids();
    processes(s, mono);
    s.processes_ts = s.ts;
    s.idle_seconds = seconds_since_input();
    return s;
  }
};

}  // namespace

std::unique_ptr<SamplerBackend> kernel_text_backend() {
  return std::make_unique<KernelTextBackend>();
}

namespace {

std::unique_ptr<SamplerBackend> first_working_backend() {
  std::string why;
  // The first backend that can be built without throwing wins; if both fail, their messages are
  // joined with "; " into the one thrown below.
  for (auto make : {kernel_text_backend, counter_backend}) {
    try {
      return make();
    } catch (const std::exception& e) {
      why += why.empty() ? "" : "; ";
      why += e.what();
    }
  }
  throw std::runtime_error("no system statistics can be read here: " + why);
}

}  // namespace

Sampler::Sampler() : impl_(first_working_backend()) {}
Sampler::~Sampler() = default;
Sample Sampler::take() { return impl_->take(); }
std::string_view Sampler::source() const { return impl_->source(); }

}  // namespace vexmoor::collector
