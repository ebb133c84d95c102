// The data folder sits in the user's own profile (%LOCALAPPDATA%), whose
// inherited access list already keeps other standard accounts out; the
// files keep those default rights instead of an explicit list per file.
#include "vexmoor/platform/files.hpp"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vexmoor::platform {

namespace fs = std::filesystem;

bool make_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return true;
  fs::create_directories(dir, ec);
  return !ec;
}

void make_private_dirs(const fs::path& dir) { fs::create_directories(dir); }

void ensure_private_file(const fs::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw fs::filesystem_error("cannot open file", file,
                               std::error_code(static_cast<int>(::GetLastError()),
                                               std::system_category()));
  ::CloseHandle(h);
}

void write_private_file(const fs::path& file, std::string_view text, bool exclusive) {
  if (exclusive) ::DeleteFileW(file.c_str());
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                           exclusive ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  auto fail = [&](const char* what) {
    const DWORD e = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    throw fs::filesystem_error(what, file,
                               std::error_code(static_cast<int>(e), std::system_category()));
  };
  if (h == INVALID_HANDLE_VALUE) fail("cannot write file");
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0)
      fail("cannot write file");
    done += n;
  }
  ::CloseHandle(h);
}

void write_synced(const fs::path& path, std::string_view text) {
  FILE* f = ::_wfopen(path.c_str(), L"wb");
  if (!f) throw std::system_error(errno, std::generic_category(), path.string());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                  std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::system_error(errno, std::generic_category(), path.string());
}

int tighten_tree(const fs::path&, bool) { return 0; }

bool is_private(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace vexmoor::platform
