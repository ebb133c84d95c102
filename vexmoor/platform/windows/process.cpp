// Processes on Windows: toolhelp snapshots, process handles, priority
// classes and termination.
#include "vexmoor/platform/process.hpp"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_last(const std::string& what) {
  const DWORD e = ::GetLastError();
  throw std::runtime_error(std::system_category().message(static_cast<int>(e)) + " (" + what + ")");
}

[[noreturn]] void fail_for(DWORD err, std::int64_t pid) {
  const std::string at = " (pid " + std::to_string(pid) + ")";
  if (err == ERROR_INVALID_PARAMETER) throw std::runtime_error("No such process" + at);
  if (err == ERROR_ACCESS_DENIED) throw std::runtime_error("Access denied" + at);
  throw std::runtime_error(std::system_category().message(static_cast<int>(err)) + at);
}

double filetime_to_unix(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100-ns ticks since 1601-01-01.
  return static_cast<double>(u.QuadPart) / 1e7 - 11644473600.0;
}

bool snapshot_entry(std::int64_t pid, PROCESSENTRY32W& out) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  bool found = false;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (static_cast<std::int64_t>(e.th32ProcessID) == pid) {
      out = e;
      found = true;
      break;
    }
  }
  ::CloseHandle(snap);
  return found;
}

// The domain and name of the account the process runs as; empty when unreadable.
std::string token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::string tu(need, '\0');
  if (!need || !::GetTokenInformation(token, TokenUser, tu.data(), need, &need)) return {};
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(tu.data())->User.Sid, name, &nn,
                           domain, &dn, &use))
    return {};
  return narrow(std::wstring(domain, dn) + L"\\" + std::wstring(name, nn));
}

// The command line as the process was started, through the system's
// process information class 60 (Windows 8.1 and later): it needs only the
// limited query right, not a read of the process's memory. Empty where the
// call is missing or refused.
std::wstring command_line_of(HANDLE process) {
  using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const Query query = [] {
    HMODULE nt = ::GetModuleHandleW(L"ntdll.dll");
    return nt ? reinterpret_cast<Query>(
                    reinterpret_cast<void*>(::GetProcAddress(nt, "NtQueryInformationProcess")))
              : nullptr;
  }();
  if (!query) return {};
  struct Counted {  // the system's UNICODE_STRING
    USHORT length;
    USHORT maximum;
    PWSTR text;
  };
  constexpr ULONG COMMAND_LINE_CLASS = 60;
  constexpr LONG LENGTH_MISMATCH = static_cast<LONG>(0xC0000004L);
  std::vector<unsigned char> buf(4096);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG need = 0;
    const LONG st = query(process, COMMAND_LINE_CLASS, buf.data(), static_cast<ULONG>(buf.size()), &need);
    if (st == LENGTH_MISMATCH && need > buf.size() && need <= 1u << 16) {
      buf.resize(need);
      continue;
    }
    if (st < 0 || buf.size() < sizeof(Counted)) return {};
    const auto* c = reinterpret_cast<const Counted*>(buf.data());
    if (!c->text || c->length == 0) return {};
    return std::wstring(c->text, c->length / sizeof(wchar_t));
  }
  return {};
}

}  // namespace

ProcessOwner process_owner(std::int64_t pid) {
  ProcessOwner out;
  if (pid <= 0) return out;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) return out;
  out.user = token_user(h.h);
  out.command = fitted_command(narrow(command_line_of(h.h)));
  return out;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::int64_t parent_pid() {
  PROCESSENTRY32W e{};
  if (!snapshot_entry(own_pid(), e)) return 0;
  return static_cast<std::int64_t>(e.th32ParentProcessID);
}

std::string process_name(std::int64_t pid) {
  if (pid <= 0) return {};
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) {
    PROCESSENTRY32W e{};
    return snapshot_entry(pid, e) ? narrow(e.szExeFile) : std::string();
  }
  wchar_t buf[MAX_PATH * 4];
  DWORD len = MAX_PATH * 4;
  if (!::QueryFullProcessImageNameW(h.h, 0, buf, &len)) return {};
  return narrow(fs::path(std::wstring(buf, len)).filename().wstring());
}

std::optional<double> process_started(std::int64_t pid) {
  if (pid <= 0 || pid > 0xffffffffLL) return std::nullopt;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) {
    // A process this user may not open still runs; an unknown id does not.
    // Asked once a second for each card's process: the snapshot only when
    // the refusal says neither.
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) return 0.0;
    if (err == ERROR_INVALID_PARAMETER) return std::nullopt;
    PROCESSENTRY32W e{};
    if (snapshot_entry(pid, e)) return 0.0;
    return std::nullopt;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(h.h, &code) && code != STILL_ACTIVE) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(h.h, &created, &exited, &kernel, &user)) return filetime_to_unix(created);
  return 0.0;
}

ProcessFacts read_process(std::int64_t pid, bool rich) {
  if (pid <= 0)
    throw std::runtime_error("pid must be a positive integer (got " + std::to_string(pid) + ")");
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                         static_cast<DWORD>(pid)));
  if (!h.h) h.h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h.h) fail_for(::GetLastError(), pid);
  ProcessFacts f;
  f.name = process_name(pid);
  PROCESS_MEMORY_COUNTERS pmc{};
  if (::GetProcessMemoryInfo(h.h, &pmc, sizeof(pmc)))
    f.rss = static_cast<std::int64_t>(pmc.WorkingSetSize);
  DWORD code = 0;
  f.status = ::GetExitCodeProcess(h.h, &code) && code == STILL_ACTIVE ? "running" : "stopped";
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(h.h, &created, &exited, &kernel, &user))
    f.create_time = filetime_to_unix(created);
  if (!rich) return f;
  wchar_t buf[MAX_PATH * 4];
  DWORD len = MAX_PATH * 4;
  if (::QueryFullProcessImageNameW(h.h, 0, buf, &len)) f.exe = narrow(std::wstring(buf, len));
  // Another process's command line needs its memory; the image path stands in.
  if (!f.exe.empty()) f.cmdline.push_back(f.exe);
  f.username = token_user(h.h);
  return f;
}

std::string lower_priority(std::int64_t pid, std::string_view level) {
  DWORD cls = BELOW_NORMAL_PRIORITY_CLASS;
  std::string applied = "below-normal";
  if (level == "idle") cls = IDLE_PRIORITY_CLASS, applied = "idle";
  else if (level == "normal") cls = NORMAL_PRIORITY_CLASS, applied = "normal";
  Handle h(::OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) fail_last("pid " + std::to_string(pid));
  if (!::SetPriorityClass(h.h, cls)) fail_last("pid " + std::to_string(pid));
  return applied;
}

void quit_process(std::int64_t pid) {
  Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) fail_last("pid " + std::to_string(pid));
  // Ask the windows of the process to close first.
  struct Ctx {
    DWORD pid;
  } ctx{static_cast<DWORD>(pid)};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == reinterpret_cast<Ctx*>(p)->pid) ::PostMessageW(w, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  if (::WaitForSingleObject(h.h, 3000) == WAIT_OBJECT_0) return;
  if (!::TerminateProcess(h.h, 1)) fail_last("pid " + std::to_string(pid));
}

}  // namespace vexmoor::platform
