/*
 * Turns a request path into a real file below one root, and serves the bytes of small files from
 * memory. A path goes through `resolve`, which remembers its answer; the resulting file can then
 * be given to `cached_file_bytes`, which keeps contents by path. Both caches trust an entry for
 * one second before asking the disk again. Each has its own mutex, released during the disk lookup
 * in the first but held across the read in the second.
 */
#include "vexmoor/net/static_files.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "vexmoor/platform/paths.hpp"

namespace vexmoor::server {

namespace {
constexpr auto CACHE_FRESH = std::chrono::seconds(1);
constexpr std::size_t CACHE_MAX_ENTRIES = 4096;
}  // namespace

struct StaticDir::Cache {
  struct Entry {
    // Empty for a refused or missing path, so failed lookups are remembered as well.
    std::optional<fs::path> file;
    std::chrono::steady_clock::time_point checked;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

StaticDir::StaticDir(fs::path root) : cache_(std::make_shared<Cache>()) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    root_ = fs::canonical(root, ec);
    // With an empty root every later lookup yields nothing, even if the folder is created
    // afterwards.
    if (ec) root_.clear();
  }
}

std::optional<fs::path> StaticDir::resolve(std::string_view relative) const {
  auto now = std::chrono::steady_clock::now();
  std::string key(relative);
  {
    std::lock_guard lk(cache_->mu);
    auto it = cache_->entries.find(key);
    if (it != cache_->entries.end() && now - it->second.checked < CACHE_FRESH) return it->second.file;
  }
  // Runs without the lock so that slow disk calls do not hold up other threads. Two threads may
  // look up the same path at once; the later one overwrites the entry.
  auto file = resolve_uncached(relative);
  std::lock_guard lk(cache_->mu);
  if (cache_->entries.size() >= CACHE_MAX_ENTRIES) cache_->entries.clear();
  cache_->entries[key] = {file, now};
  return file;
}

std::optional<fs::path> StaticDir::resolve_uncached(std::string_view relative) const {
  if (root_.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path candidate = root_ / platform::path_from_utf8(relative);
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compares whole path components: with root /srv/www, a link into /srv/www-old stops at "www"
  // against "www-old", where a plain string prefix would match.
  auto [r, c] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (r != root_.end()) return std::nullopt;  // not under the folder
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

namespace {

class FileCache {
 public:
  static constexpr std::uintmax_t MAX_FILE = 1u << 20;
  static constexpr std::uintmax_t MAX_TOTAL = 64u << 20;

  std::shared_ptr<const std::string> get(const fs::path& path) {
    auto now = std::chrono::steady_clock::now();
    std::string key = platform::path_to_utf8(path);
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && now - it->second.checked < CACHE_FRESH) return it->second.data;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > MAX_FILE) {
      if (it != entries_.end()) drop(it);
      return nullptr;
    }
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return nullptr;
    if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) {
      it->second.checked = now;
      return it->second.data;
    }
    std::ifstream in(path, std::ios::binary);
    auto data = std::make_shared<std::string>(size, '\0');
    if (size > 0 && !in.read(data->data(), static_cast<std::streamsize>(size))) return nullptr;
    // Dropped before the total is tested, so a replaced file is not counted twice.
    if (it != entries_.end()) drop(it);
    // A full cache is emptied whole: with 63.5 MiB held, a new 1 MiB file passes 64 MiB and ends
    // up alone. Callers still holding a pointer keep their bytes.
    if (total_ + size > MAX_TOTAL || entries_.size() >= CACHE_MAX_ENTRIES) {
      entries_.clear();
      total_ = 0;
    }
    entries_[key] = {data, size, mtime, now};
    total_ += size;
    return data;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    std::uintmax_t size;
    fs::file_time_type mtime;
    std::chrono::steady_clock::time_point checked;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    total_ -= it->second.size;
    entries_.erase(it);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::uintmax_t total_ = 0;
};

}  // namespace

std::shared_ptr<const std::string> cached_file_bytes(const fs::path& path) {
  // Not deleted, so it stays usable while other statics are destroyed at exit.
  static FileCache* c = new FileCache();
  return c->get(path);
}

}  // namespace vexmoor::server
