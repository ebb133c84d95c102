#include "vexmoor/platform/console.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

bool stderr_writes_to(std::string_view suffix) {
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return false;
  if (::GetFinalPathNameByHandleW(err, name, MAX_PATH, 0) == 0) return false;
  return narrow(name).ends_with(suffix);
}

// The data folder sits in the user's own profile, whose default rights
// already keep other accounts out; the file keeps them.
bool redirect_std_streams(const std::filesystem::path& file) {
  if (!::_wfreopen(file.c_str(), L"a", stdout)) return false;
  ::_wfreopen(file.c_str(), L"a", stderr);
  // The Windows C runtime treats _IOLBF as full buffering; unbuffered is
  // the only way every line reaches the file as it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}

void alert_box(std::string_view message) {
  const std::wstring wide = widen(std::string(message));
  ::MessageBoxW(nullptr, wide.c_str(), L"Vexmoor", 16);
}

}  // namespace vexmoor::platform
