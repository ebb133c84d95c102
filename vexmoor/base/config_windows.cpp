// Windows side of the configuration's platform facility.
#include "vexmoor/base/config.hpp"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace vexmoor::config {

fs::path executable_dir() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  // A result equal to the buffer size means that the path was cut off, so it is treated like the
  // failure value 0.
  if (n == 0 || n >= std::size(buf)) return fs::current_path();
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path home_dir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return h;
  const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
  const wchar_t* path = _wgetenv(L"HOMEPATH");
  // HOMEPATH starts with a root directory but has no drive, so joining keeps the drive: "C:" and
  // "\Users\ann" give "C:\Users\ann".
  if (drive && path) return fs::path(drive) / path;
  return fs::current_path();
}

// An empty value removes the variable here, while the Linux side leaves it set to an empty string.
void set_env(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

fs::path default_data_dir() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  // An empty LOCALAPPDATA counts as unset; the same folder is then built below the home folder.
  fs::path base = (local && *local) ? fs::path(local) : home_dir() / "AppData" / "Local";
  return base / "Vexmoor";
}

void copy_file_times(const fs::path& from, const fs::path& to) {
  HANDLE src = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (src == INVALID_HANDLE_VALUE) throw std::system_error(::GetLastError(), std::system_category());
  FILETIME created, accessed, written;
  BOOL ok = ::GetFileTime(src, &created, &accessed, &written);
  ::CloseHandle(src);
  if (!ok) throw std::system_error(::GetLastError(), std::system_category());
  // The right to write attributes is enough for SetFileTime, so the contents are not opened for
  // writing.
  HANDLE dst = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) throw std::system_error(::GetLastError(), std::system_category());
  // The creation time is carried over too, which the Linux side does not do.
  ok = ::SetFileTime(dst, &created, &accessed, &written);
  ::CloseHandle(dst);
  if (!ok) throw std::system_error(::GetLastError(), std::system_category());
}

}  // namespace vexmoor::config
