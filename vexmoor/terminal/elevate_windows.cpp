#include <windows.h>
#include <shlobj.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::terminal::platform {

namespace fs = std::filesystem;

bool os_elevated() { return ::IsUserAnAdmin() != FALSE; }

fs::path own_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
  buf.resize(n);
  return fs::path(buf);
}

fs::path make_job_dir(std::string_view prefix) {
  const fs::path base = fs::temp_directory_path();
  std::random_device rd;
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  for (int tries = 0; tries < 100; ++tries) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += alphabet[rd() % (sizeof(alphabet) - 1)];
    const fs::path p = base / name;
    if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          "cannot create the job folder");
}

void grant_shared(const fs::path& path) {
  // Users may read; only administrators (whom the elevated child always
  // counts among) may write the result, so no other account can fake one.
  const bool is_result = path.filename() == "result.json";
  std::vector<std::string> argv{"icacls", path.string(), "/grant", "*S-1-5-32-545:(RX)"};
  if (is_result) {
    argv.push_back("/grant");
    argv.push_back("*S-1-5-32-544:(RX,W)");
  }
  if (const char* u = std::getenv("USERNAME"); u && *u) {
    argv.push_back("/grant");
    argv.push_back(std::string(u) + ":(F)");
  }
  try {
    (void)spawn_and_capture(argv, {.timeout = 30.0});
  } catch (...) {
  }
}

std::vector<std::string> default_launcher(const fs::path& job, const fs::path& result) {
  const std::string root = root_folder().string();
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
          windows_launch_script(own_executable().string(), job.string(), result.string(), root)};
}

// Start-Process -Wait can return a moment before the child's write is visible.
void settle_after_launcher(const fs::path& result) {
  for (int i = 0; i < 30; ++i) {
    std::error_code ec;
    if (fs::exists(result, ec) && fs::file_size(result, ec) > 0 && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void write_synced(const fs::path& path, std::string_view text) {
  FILE* f = ::_wfopen(path.c_str(), L"wb");
  if (!f) throw std::system_error(errno, std::generic_category(), path.string());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                  std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::system_error(errno, std::generic_category(), path.string());
}

void set_env(const char* name, const char* value) { ::_putenv_s(name, value); }

}  // namespace vexmoor::terminal::platform
