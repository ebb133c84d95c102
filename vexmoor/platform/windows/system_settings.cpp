// The Recycle Bin, service control through `sc`, the current user's Run key
// and Startup folder, and power schemes through `powercfg`.
#include "vexmoor/platform/system_settings.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/spawn.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

bool iequals(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

std::string trimmed(std::string s) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

ToolRun run(const std::vector<std::string>& argv) {
  const SpawnOutcome o = spawn_and_capture(argv, {.timeout = 60.0});
  if (o.timed_out) throw std::runtime_error(argv.front() + " timed out");
  // The console code page's bytes pass through as they are; the caller only
  // looks for ASCII markers and shows the text.
  return {o.returncode, trimmed(o.out + o.err)};
}

bool run_key_remove(const std::wstring& entry) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    throw AccessDenied("Cannot open the Run key");
  bool removed = false;
  if (::RegDeleteValueW(key, entry.c_str()) == ERROR_SUCCESS) {
    removed = true;
  } else {
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(name.size());
      if (::RegEnumValueW(key, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      if (iequals(std::wstring(name.data(), len), entry)) {
        removed = ::RegDeleteValueW(key, name.data()) == ERROR_SUCCESS;
        break;
      }
    }
  }
  ::RegCloseKey(key);
  return removed;
}

bool startup_folder_disable(const std::wstring& entry) {
  const auto appdata = get_env("APPDATA");
  if (!appdata || appdata->empty()) return false;
  const fs::path folder =
      fs::path(widen(*appdata)) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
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
        throw AccessDenied("Access denied renaming " + narrow(p.filename().wstring()));
      if (rec) throw std::runtime_error(rec.message());
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::int32_t> empty_recycle_bin() {
  const HRESULT hr =
      ::SHEmptyRecycleBinW(nullptr, nullptr, SHERB_NOCONFIRMATION | SHERB_NOPROGRESSUI | SHERB_NOSOUND);
  return static_cast<std::int32_t>(hr);
}

std::optional<ToolRun> stop_service(const std::string& name) { return run({"sc", "stop", name}); }

bool has_power_schemes() { return true; }

std::optional<ToolRun> set_power_scheme(std::string_view guid) {
  return run({"powercfg", "/setactive", std::string(guid)});
}

std::optional<bool> disable_startup_entry(const std::string& name) {
  const std::wstring entry = widen(name);
  if (run_key_remove(entry)) return true;
  return startup_folder_disable(entry);
}

}  // namespace vexmoor::platform
