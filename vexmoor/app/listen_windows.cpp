// Process plumbing of the packaged program on Windows.
#include "vexmoor/app/listen.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

#include "vexmoor/base/config.hpp"

namespace vexmoor::listen {

void pin_frozen_stdio(bool frozen, const fs::path& data_dir) {
  if (!frozen) return;
  const fs::path& dir = data_dir.empty() ? config::current().DATA_DIR : data_dir;
  fs::path log = dir / "desktop.log";
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE &&
      ::GetFinalPathNameByHandleW(err, name, MAX_PATH, 0) > 0) {
    std::wstring n(name);
    if (n.size() >= 11 && n.compare(n.size() - 11, 11, L"desktop.log") == 0) return;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!_wfreopen(log.c_str(), L"a", stdout)) return;
  _wfreopen(log.c_str(), L"a", stderr);
  // The Windows C runtime treats _IOLBF as full buffering; unbuffered is
  // the only way every line reaches the file as it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void _alert(std::string_view message) {
  std::string text(message);
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  ::MessageBoxW(nullptr, wide.c_str(), L"Vexmoor", 16);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vexmoor::listen
