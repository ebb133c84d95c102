/*
 * Reads a whole file as bytes and takes the reason for a failure from errno, which is cleared
 * first so that an older value cannot pass for it.
 */
#include "vexmoor/platform/read_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace vexmoor::platform {

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* error) {
  auto fail = [&](int fallback) -> std::optional<std::string> {
    if (error) *error = std::error_code(errno ? errno : fallback, std::generic_category());
    return std::nullopt;
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ENOENT);
  // A folder opens on some systems and then reads as empty.
  std::error_code kind_ec;
  if (std::filesystem::is_directory(path, kind_ec)) {
    // The open succeeded, so errno need not name this case, and fail prefers a set errno to its
    // fallback.
    errno = EISDIR;
    return fail(EISDIR);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(EIO);
  if (error) error->clear();
  return text;
}

}  // namespace vexmoor::platform
