// Static files: a folder whose files may be served, and the bytes of small
// files kept in memory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::server {

namespace fs = std::filesystem;

// A folder of static files. `resolve` gives the regular file that a decoded
// URL path (without the leading "/") names inside the folder after every
// symbolic link is resolved, or nothing (outside the folder, missing, not a
// regular file, NUL bytes).
//
// Answers are remembered for up to a second (a rebuilt interface is seen
// within that time), so that a busy page costs no file system calls.
class StaticDir {
 public:
  explicit StaticDir(fs::path root);
  std::optional<fs::path> resolve(std::string_view relative) const;
  const fs::path& root() const { return root_; }
  bool exists() const { return !root_.empty(); }

 private:
  std::optional<fs::path> resolve_uncached(std::string_view relative) const;
  struct Cache;
  fs::path root_;  // canonical; empty when the folder does not exist
  std::shared_ptr<Cache> cache_;
};

// The bytes of a small file served recently (checked against the disk at
// most once a second), or null when it is large or unreadable.
std::shared_ptr<const std::string> cached_file_bytes(const fs::path& path);

}  // namespace vexmoor::server
