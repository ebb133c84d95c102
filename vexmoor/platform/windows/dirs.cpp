#include "vexmoor/platform/dirs.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <iterator>
#include <system_error>

#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

std::vector<std::string> program_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

fs::path own_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size())
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "GetModuleFileNameW");
  buf.resize(n);
  return fs::path(buf);
}

namespace {

// The system block's value; none when unset, "" when set empty.
std::optional<std::wstring> env_w(const std::wstring& name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n counts the terminator when the buffer was short
  }
}

}  // namespace

fs::path home_dir() {
  if (auto h = env_w(L"USERPROFILE"); h && !h->empty()) return *h;
  auto drive = env_w(L"HOMEDRIVE");
  auto path = env_w(L"HOMEPATH");
  if (drive && path) return fs::path(*drive) / *path;
  return fs::current_path();
}

fs::path default_data_dir() {
  auto local = env_w(L"LOCALAPPDATA");
  fs::path base = (local && !local->empty()) ? fs::path(*local) : home_dir() / "AppData" / "Local";
  return base / "Vexmoor";
}

std::optional<std::string> get_env(const std::string& name) {
  auto v = env_w(widen(name));
  if (!v) return std::nullopt;
  return narrow(*v);
}

void set_env(const std::string& name, const std::string& value) {
  const std::wstring n = widen(name), v = widen(value);
  // The C runtime's copy first, for code that reads it: it cannot hold an
  // empty value (and deletes the system's too), so the system block is set
  // after it.
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
}

void unset_env(const std::string& name) {
  const std::wstring n = widen(name);
  ::_wputenv_s(n.c_str(), L"");
  ::SetEnvironmentVariableW(n.c_str(), nullptr);
}

void copy_file_times(const fs::path& from, const fs::path& to) {
  HANDLE src = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (src == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
  FILETIME created, accessed, written;
  BOOL ok = ::GetFileTime(src, &created, &accessed, &written);
  ::CloseHandle(src);
  if (!ok) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
  HANDLE dst = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
  ok = ::SetFileTime(dst, &created, &accessed, &written);
  ::CloseHandle(dst);
  if (!ok) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace vexmoor::platform
