// Nothing locks a file on Linux, and a shared /tmp holds the working files,
// sockets and pipes of every running program: only this account's entries
// that nobody holds open and nobody changed for a day are removed.
#include "vexmoor/platform/temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>
#include <utility>

namespace vexmoor::platform {

namespace {

using FileId = std::pair<dev_t, ino_t>;

class Dir {
 public:
  // Opens a directory entry below `parent` without following a link.
  Dir(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      d_ = ::fdopendir(fd);
      if (!d_) ::close(fd);
    }
  }
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return d_ != nullptr; }
  int fd() const { return ::dirfd(d_); }
  // The next name other than "." and ".."; nullptr at the end.
  const char* next() {
    while (dirent* e = ::readdir(d_)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e->d_name;
    }
    return nullptr;
  }

 private:
  DIR* d_ = nullptr;
};

bool is_special(mode_t m) { return S_ISSOCK(m) || S_ISFIFO(m) || S_ISCHR(m) || S_ISBLK(m); }

// Every file some process holds open, and every process's working folder,
// as far as /proc lets this account see.
std::set<FileId> files_in_use() {
  std::set<FileId> held;
  Dir proc(AT_FDCWD, "/proc");
  if (!proc.ok()) return held;
  while (const char* pid = proc.next()) {
    if (pid[0] < '0' || pid[0] > '9') continue;
    struct stat st{};
    const std::string base = std::string("/proc/") + pid;
    if (::stat((base + "/cwd").c_str(), &st) == 0) held.emplace(st.st_dev, st.st_ino);
    Dir fds(proc.fd(), (std::string(pid) + "/fd").c_str());
    if (!fds.ok()) continue;
    while (const char* fd = fds.next()) {
      // stat() through the descriptor's link reaches the open file itself.
      if (::fstatat(fds.fd(), fd, &st, 0) == 0) held.emplace(st.st_dev, st.st_ino);
    }
  }
  return held;
}

struct Rules {
  dev_t dev;
  uid_t me;
  double fresh_after;
  const std::set<FileId>* held;

  bool fresh(const struct stat& st) const {
    const double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return mtime > fresh_after;
  }
  // Anything that must stay: live nodes, other file systems, open or fresh
  // entries, other accounts' entries.
  bool keep(const struct stat& st) const {
    return is_special(st.st_mode) || st.st_dev != dev || st.st_uid != me || fresh(st) ||
           held->count({st.st_dev, st.st_ino}) != 0;
  }
};

// True when something below must stay.
bool holds_kept(int parent, const char* name, const Rules& r, int depth) {
  Dir d(parent, name);
  if (!d.ok()) return true;  // unreadable: leave it whole
  while (const char* n = d.next()) {
    struct stat st{};
    if (::fstatat(d.fd(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (r.keep(st)) return true;
    if (S_ISDIR(st.st_mode) && (depth > 200 || holds_kept(d.fd(), n, r, depth + 1))) return true;
  }
  return false;
}

// Deletes a tree below `parent`, stopping at the first item that cannot go.
// Links are removed, never followed; live nodes are never deleted.
bool remove_tree(int parent, const char* name, dev_t dev, int depth) {
  {
    Dir d(parent, name);
    if (!d.ok() || depth > 200) return false;
    while (const char* n = d.next()) {
      struct stat st{};
      if (::fstatat(d.fd(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (is_special(st.st_mode) || st.st_dev != dev) return false;
      if (S_ISDIR(st.st_mode)) {
        if (!remove_tree(d.fd(), n, dev, depth + 1)) return false;
      } else if (::unlinkat(d.fd(), n, 0) != 0) {
        return false;
      }
    }
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<std::string> temp_folder_variables() { return {"TEMP", "TMP", "TMPDIR"}; }

std::string fallback_temp_folder() { return "/tmp"; }

ClearCount clear_folder(const std::filesystem::path& folder) {
  ClearCount c;
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0)
    throw std::runtime_error("Cannot open temp folder " + folder.string() + ": " +
                             std::strerror(errno));
  struct stat top_st{};
  ::fstat(top, &top_st);
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(top))) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    ::closedir(d);
  }
  const std::set<FileId> held = files_in_use();
  const Rules rules{top_st.st_dev, ::geteuid(),
                    static_cast<double>(std::time(nullptr)) - TEMP_FRESH_S, &held};
  for (const std::string& n : names) {
    struct stat st{};
    if (::fstatat(top, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ++c.skipped;  // gone meanwhile: nothing to count
      continue;
    }
    if (st.st_uid != rules.me) continue;  // another account's: not ours to judge
    bool removed;
    if (rules.keep(st)) {
      removed = false;
    } else if (S_ISDIR(st.st_mode)) {
      removed = !holds_kept(top, n.c_str(), rules, 0) &&
                remove_tree(top, n.c_str(), top_st.st_dev, 0);
    } else {
      removed = ::unlinkat(top, n.c_str(), 0) == 0;
    }
    ++(removed ? c.removed : c.skipped);
  }
  ::close(top);
  return c;
}

}  // namespace vexmoor::platform
