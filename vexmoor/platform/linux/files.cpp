// Owner-only modes: folders 0700, files 0600, set explicitly so the umask
// cannot widen them.
#include "vexmoor/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Takes the error number as an argument because a close() before the call could overwrite errno.
[[noreturn]] void fail(int err, const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Takes the group's and others' rights away; the owner's stay as they are
// (an executable stays executable).
bool narrow_mode(int fd, const struct stat& st) {
  // For example, 0755 becomes 0700, 0640 becomes 0600 and 04755 becomes 04700.
  const mode_t want = st.st_mode & 07777 & ~static_cast<mode_t>(077);
  if ((st.st_mode & 07777) == want) return false;
  if (st.st_uid != ::geteuid()) return false;
  return ::fchmod(fd, want) == 0;
}

// Works by name relative to the open parent folder, so renaming or replacing a folder higher up
// cannot lead the walk elsewhere. Returns the number of entries narrowed at and below this one.
int tighten_at(int parent, const char* name, int depth, bool recursive) {
  // O_NONBLOCK keeps the open from hanging on a named pipe; O_NOFOLLOW makes it fail on a link.
  const int fd = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A folder whose owner took away the read right can still be narrowed.
    const int pfd = ::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return 0;
    struct stat st{};
    int n = 0;
    if (::fstat(pfd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
        st.st_uid == ::geteuid()) {
      // fchmod refuses an O_PATH descriptor, so the mode is changed through its /proc entry, which
      // still names the very file that was opened.
      const std::string proc = "/proc/self/fd/" + std::to_string(pfd);
      const mode_t want = st.st_mode & 07777 & ~static_cast<mode_t>(077);
      if ((st.st_mode & 07777) != want && ::chmod(proc.c_str(), want) == 0) n = 1;
    }
    ::close(pfd);
    if (n && recursive && S_ISDIR(st.st_mode) && depth < 64)
      n += tighten_at(parent, name, depth + 1, recursive);
    return n;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    ::close(fd);
    return 0;
  }
  int n = narrow_mode(fd, st) ? 1 : 0;
  // The root has depth 0; a folder at depth 64 is itself narrowed but not entered.
  if (recursive && S_ISDIR(st.st_mode) && depth < 64) {
    // closedir closes the descriptor it was given, so it gets a duplicate; the original is still
    // needed to open the children.
    if (DIR* d = ::fdopendir(::dup(fd))) {
      // The names are gathered first so that the folder stream is closed before descending,
      // leaving one open descriptor per level.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      ::closedir(d);
      for (const std::string& child : names) n += tighten_at(fd, child.c_str(), depth + 1, true);
    }
  }
  ::close(fd);
  return n;
}

}  // namespace

bool make_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return true;
  // Create from the top down so that each new folder gets the private mode.
  std::vector<fs::path> missing;
  // Collects from the deepest folder upwards. For /a/b/c where only /a exists, the list is /a/b/c,
  // /a/b, and walking it backwards creates /a/b first.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent and would loop forever; a relative path ends at the empty parent
    // instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the check.
    if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return false;
    }
    (void)::chmod(it->c_str(), kDirMode);  // the umask may have cut bits
  }
  // O_DIRECTORY makes this fail when the path leads to something other than a folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0) (void)narrow_mode(fd, st);
  ::close(fd);
  return true;
}

void make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (!make_private_dirs(dir, ec)) throw fs::filesystem_error("cannot create folder", dir, ec);
}

void ensure_private_file(const fs::path& file) {
  // The mode counts only for a newly created file, so an existing one is narrowed below through
  // the same descriptor.
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kFileMode);
  if (fd < 0) fail(errno, "cannot open file", file);
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)narrow_mode(fd, st);
  ::close(fd);
}

void write_private_file(const fs::path& file, std::string_view text, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (exclusive) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot replace file", file);
    // O_EXCL makes the open fail if anything takes the name again after the unlink.
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  const int fd = ::open(file.c_str(), flags, kFileMode);
  if (fd < 0) fail(errno, "cannot write file", file);
  struct stat st{};
  if (::fstat(fd, &st) == 0) (void)narrow_mode(fd, st);
  std::size_t done = 0;
  // write may accept only part of the text, so the loop goes on from the bytes already taken.
  // After 4096 of 10000 bytes, the next call offers the remaining 5904.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is reported as EIO. The number is saved before close
      // can change it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail(err, "cannot write file", file);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail(errno, "cannot write file", file);
}

void write_synced(const fs::path& path, std::string_view text) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before close, while the descriptor is open; a failure means the text may not have
  // reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

int tighten_tree(const fs::path& root, bool recursive) {
  return tighten_at(AT_FDCWD, root.c_str(), 0, recursive);
}

// Judges a link by its own mode, not its target's. A path that cannot be examined counts as not
// private.
bool is_private(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) == 0;
}

}  // namespace vexmoor::platform
