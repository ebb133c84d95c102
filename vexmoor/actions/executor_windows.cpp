// Fix actions on Windows: priority classes, process termination, the Recycle
// Bin, service control through `sc`, the current user's Run key and Startup
// folder, and power schemes through `powercfg`.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cwctype>
#include <system_error>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::actions::platform {

namespace fs = std::filesystem;

namespace {

json::object ok(std::string detail) { return {{"status", "ok"}, {"detail", std::move(detail)}}; }
json::object err(std::string detail) { return {{"status", "error"}, {"detail", std::move(detail)}}; }

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool iequals(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

[[noreturn]] void fail_last(const std::string& what) {
  const DWORD e = ::GetLastError();
  throw std::runtime_error(std::system_category().message(static_cast<int>(e)) + " (" + what + ")");
}

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

struct Ran {
  int code;
  std::string output;
};

Ran run(const std::vector<std::string>& argv) {
  const terminal::SpawnOutcome o = terminal::spawn_and_capture(argv, {.timeout = 60.0});
  if (o.timed_out) throw std::runtime_error(argv.front() + " timed out");
  return {o.returncode, std::string(terminal::trim(terminal::to_text(o.out) + terminal::to_text(o.err)))};
}

bool run_key_remove(const std::wstring& entry) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    throw PermissionFailure("Cannot open the Run key");
  bool removed = false;
  if (::RegDeleteValueW(key, entry.c_str()) == ERROR_SUCCESS) {
    removed = true;
  } else {
    for (DWORD i = 0;; ++i) {
      wchar_t name[16384];
      DWORD len = 16384;
      if (::RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      if (iequals(std::wstring(name, len), entry)) {
        removed = ::RegDeleteValueW(key, name) == ERROR_SUCCESS;
        break;
      }
    }
  }
  ::RegCloseKey(key);
  return removed;
}

bool startup_folder_disable(const std::wstring& entry) {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  if (!appdata) return false;
  const fs::path folder =
      fs::path(appdata) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const fs::path p = e.path();
    if (iequals(p.stem().wstring(), entry) || iequals(p.filename().wstring(), entry)) {
      fs::path target = p;
      target += L".disabled";
      std::error_code rec;
      fs::rename(p, target, rec);
      if (rec == std::errc::permission_denied || rec.value() == ERROR_ACCESS_DENIED)
        throw PermissionFailure("Access denied renaming " + narrow(p.filename().wstring()));
      if (rec) throw std::runtime_error(rec.message());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string process_name(std::int64_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.h) return {};
  wchar_t buf[MAX_PATH * 4];
  DWORD len = MAX_PATH * 4;
  if (!::QueryFullProcessImageNameW(h.h, 0, buf, &len)) return {};
  return narrow(fs::path(std::wstring(buf, len)).filename().wstring());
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
  struct Ctx { DWORD pid; } ctx{static_cast<DWORD>(pid)};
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

json::object empty_recycle_bin() {
  const HRESULT hr = ::SHEmptyRecycleBinW(nullptr, nullptr,
                                          SHERB_NOCONFIRMATION | SHERB_NOPROGRESSUI | SHERB_NOSOUND);
  return recycle_bin_outcome(static_cast<std::int32_t>(hr));
}

json::object stop_service(const std::string& name) {
  const Ran r = run({"sc", "stop", name});
  return sc_stop_outcome(name, r.code, r.output);
}

json::object disable_startup(const std::string& name) {
  const std::wstring entry = widen(name);
  bool removed = run_key_remove(entry);
  if (!removed) removed = startup_folder_disable(entry);
  if (!removed) return err("No current-user startup entry named '" + name + "'.");
  return ok("Disabled startup entry " + name + ".");
}

json::object set_power_plan(const std::string& plan) {
  const std::string_view guid = power_scheme_guid(plan);
  if (guid.empty()) return err("Plan must be saver, balanced, or performance.");
  const Ran r = run({"powercfg", "/setactive", std::string(guid)});
  return power_plan_outcome(plan, r.code, r.output);
}

// Files in use are locked on Windows: their deletion fails and they count as
// skipped.
ClearCount clear_folder(const fs::path& folder) {
  ClearCount c;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::error_code ec;
    const auto st = e.symlink_status(ec);
    if (fs::is_directory(st) && !fs::is_symlink(st)) fs::remove_all(e.path(), ec);
    else fs::remove(e.path(), ec);
    ++(ec ? c.skipped : c.removed);
  }
  return c;
}

}  // namespace vexmoor::actions::platform
