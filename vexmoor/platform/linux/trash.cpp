// The freedesktop.org Trash: the home trash and each other mount's own trash
// of this user, emptied through directory descriptors so that no link is ever
// followed, even one swapped in while the folder is being walked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "vexmoor/platform/linux/tools.hpp"
#include "vexmoor/platform/native_fixes.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

// A real directory (not a link) owned by this user.
bool own_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// Removes `name` inside `dirfd`: a file or link itself, a directory with its
// whole tree. False when anything stayed.
bool remove_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool all = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    all = remove_at(fd, e->d_name) && all;
  }
  ::closedir(d);
  return all && ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// Opens a subfolder of the trash as a directory, refusing links.
int open_sub(const fs::path& trash, const char* sub) {
  const int top = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return -1;
  const int fd = ::openat(top, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(top);
  return fd;
}

// Removes every entry of the folder; counts the removed and failed ones.
TrashCount empty_sub(const fs::path& trash, const char* sub) {
  TrashCount c;
  const int fd = open_sub(trash, sub);
  if (fd < 0) return c;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return c;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) (remove_at(fd, n.c_str()) ? c.removed : c.failed)++;
  ::closedir(d);
  return c;
}

// Mount points from /proc/self/mounts, with their octal escapes undone.
std::vector<fs::path> mount_points() {
  std::vector<fs::path> out;
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, rest;
  while (in >> dev >> dir && std::getline(in, rest)) {
    std::string p;
    for (std::size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] == '\\' && i + 3 < dir.size()) {
        const std::string oct = dir.substr(i + 1, 3);
        if (oct.find_first_not_of("01234567") == std::string::npos) {
          p += static_cast<char>(std::stoi(oct, nullptr, 8));
          i += 3;
          continue;
        }
      }
      p += dir[i];
    }
    out.emplace_back(p);
  }
  return out;
}

}  // namespace

std::vector<fs::path> user_trash_dirs() {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  auto add = [&](const fs::path& p) {
    if (own_real_dir(p) && seen.insert(p.lexically_normal()).second) out.push_back(p);
  };
  add(linux_tools::data_home() / "Trash");
  const std::string uid = std::to_string(::getuid());
  for (const fs::path& top : mount_points()) {
    // An administrator's shared .Trash counts only when sticky and no link.
    struct stat st {};
    const fs::path shared = top / ".Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
      add(shared / uid);
    add(top / (".Trash-" + uid));
  }
  return out;
}

TrashCount empty_trash_dir(const fs::path& trash) {
  TrashCount files = empty_sub(trash, "files");
  // Info records are removed with their items; leftovers of items already
  // gone are cleared too, and they are not counted as items.
  const TrashCount info = empty_sub(trash, "info");
  files.failed += info.failed;
  const int top = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top >= 0) {
    ::unlinkat(top, "directorysizes", 0);
    ::close(top);
  }
  return files;
}

std::optional<NativeOutcome> native_empty_trash() {
  TrashCount total;
  const auto dirs = user_trash_dirs();
  for (const fs::path& t : dirs) {
    const TrashCount c = empty_trash_dir(t);
    total.removed += c.removed;
    total.failed += c.failed;
  }
  std::string detail = "Emptied the Trash (" + std::to_string(total.removed) + " item" +
                       (total.removed == 1 ? "" : "s") + " removed";
  if (total.failed) detail += ", " + std::to_string(total.failed) + " could not be removed";
  detail += ").";
  return linux_tools::ok(detail, "Cannot undo. Files in the Trash are gone.");
}

}  // namespace vexmoor::platform
