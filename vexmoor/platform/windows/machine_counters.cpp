// The machine's counters on Windows: processor times, memory, the system
// drive's space, the physical disks' performance counters
// (IOCTL_DISK_PERFORMANCE, no rights needed) and the process list (Toolhelp,
// then each process's times and working set through a query-only handle).
#include "vexmoor/platform/machine_counters.hpp"

#include <windows.h>
#include <winioctl.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <stdexcept>

#include "vexmoor/platform/desktop.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The physical disks are numbered from 0; a machine with more than this
// many is not what the board is for.
constexpr int MAX_DISKS = 16;

}  // namespace

bool machine_counters_native() { return true; }

struct MachineCounters::Impl {
  std::vector<HANDLE> disk_handles;
  int disk_refresh_countdown = 0;

  ~Impl() { close_disks(); }

  void close_disks() {
    for (HANDLE h : disk_handles) ::CloseHandle(h);
    disk_handles.clear();
  }

  // Disks come and go (a USB drive): the set is opened again once a minute.
  void refresh_disks() {
    close_disks();
    for (int i = 0; i < MAX_DISKS; ++i) {
      const std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(i);
      HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) disk_handles.push_back(h);
    }
  }
};

MachineCounters::MachineCounters() : impl_(std::make_unique<Impl>()) {}
MachineCounters::~MachineCounters() = default;

std::optional<CpuTimes> MachineCounters::cpu_times() {
  FILETIME idle, kernel, user;
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return CpuTimes{ticks(idle), ticks(kernel), ticks(user)};
}

std::optional<MemoryStatus> MachineCounters::memory() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
  return MemoryStatus{static_cast<std::int64_t>(m.ullTotalPhys),
                      static_cast<std::int64_t>(m.ullAvailPhys)};
}

double MachineCounters::system_disk_percent() {
  const std::wstring root = widen(system_drive().value_or("C:")) + L"\\";
  ULARGE_INTEGER free_to_caller, total, free_total;
  if (!::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, &total, &free_total) ||
      total.QuadPart == 0)
    throw std::runtime_error("cannot read the space of the system drive");
  return static_cast<double>(total.QuadPart - free_total.QuadPart) /
         static_cast<double>(total.QuadPart) * 100.0;
}

std::optional<DiskCounters> MachineCounters::disks() {
  if (impl_->disk_refresh_countdown-- <= 0) {
    impl_->refresh_disks();
    impl_->disk_refresh_countdown = 60;
  }
  DiskCounters out;
  for (HANDLE h : impl_->disk_handles) {
    DISK_PERFORMANCE p{};
    DWORD got = 0;
    if (!::DeviceIoControl(h, IOCTL_DISK_PERFORMANCE, nullptr, 0, &p, sizeof p, &got, nullptr))
      continue;
    out.read_bytes += static_cast<std::uint64_t>(p.BytesRead.QuadPart);
    out.write_bytes += static_cast<std::uint64_t>(p.BytesWritten.QuadPart);
    // QueryTime is the clock at the query and IdleTime the idle total, both
    // in 100 ns: their difference grows by exactly the busy time.
    const std::int64_t busy = p.QueryTime.QuadPart - p.IdleTime.QuadPart;
    if (busy > 0) out.busy_ms += static_cast<std::uint64_t>(busy) / 10000;
    ++out.disks;
  }
  if (out.disks == 0) return std::nullopt;
  return out;
}

void MachineCounters::processes(std::vector<ProcessCounters>& out) {
  out.clear();
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list the processes");
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.h, &e); more; more = ::Process32NextW(snap.h, &e)) {
    if (e.th32ProcessID == 0) continue;  // the idle process is no program
    ProcessCounters p;
    p.pid = static_cast<std::int64_t>(e.th32ProcessID);
    p.name = narrow(e.szExeFile);
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    FILETIME created, exited, kernel, user;
    PROCESS_MEMORY_COUNTERS mem{};
    mem.cb = sizeof mem;
    if (h.h && ::GetProcessTimes(h.h, &created, &exited, &kernel, &user) &&
        ::GetProcessMemoryInfo(h.h, &mem, sizeof mem)) {
      p.created = ticks(created);
      p.cpu_100ns = ticks(kernel) + ticks(user);
      p.resident_bytes = static_cast<std::int64_t>(mem.WorkingSetSize);
      p.readable = true;
    }
    out.push_back(std::move(p));
  }
}

}  // namespace vexmoor::platform
