#include "vexmoor/platform/dirs.hpp"

#include <windows.h>

#include <cstdlib>
#include <iterator>
#include <system_error>

namespace vexmoor::platform {

namespace fs = std::filesystem;

fs::path own_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size())
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "GetModuleFileNameW");
  buf.resize(n);
  return fs::path(buf);
}

fs::path home_dir() {
  if (const wchar_t* h = ::_wgetenv(L"USERPROFILE"); h && *h) return h;
  const wchar_t* drive = ::_wgetenv(L"HOMEDRIVE");
  const wchar_t* path = ::_wgetenv(L"HOMEPATH");
  if (drive && path) return fs::path(drive) / path;
  return fs::current_path();
}

fs::path default_data_dir() {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  fs::path base = (local && *local) ? fs::path(local) : home_dir() / "AppData" / "Local";
  return base / "Vexmoor";
}

void set_env(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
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
