/*
 * Turns the text of /proc files into numbers by walking string views, keeping no state between
 * calls. The small field readers at the top take a view by reference and cut off what they
 * consumed, so each parser reads its columns left to right and steps over those it does not need.
 * A missing or malformed required field gives none, while the meminfo parser passes over lines it
 * cannot read. Names in the results are views into the caller's text, which must outlive them.
 */
#include "vexmoor/platform/procfs.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <array>
#include <cctype>

namespace vexmoor::platform::procfs {

namespace {

// A newline is no blank here, so the field readers stop at the end of a line and do not run into
// the next.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Reads the next unsigned decimal field; false when there is none.
bool next_u64(std::string_view& s, std::uint64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');  // wraps on absurd input
    ++i;
  }
  // A number must end at a blank, a newline or the end of the text, so "12kB" is refused; both
  // arguments are still untouched at this point.
  if (i < s.size() && !is_space(s[i]) && s[i] != '\n') return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

// Signed field (rss can read -1 in odd states).
bool next_i64(std::string_view& s, std::int64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  s.remove_prefix(i);
  std::uint64_t u = 0;
  if (!next_u64(s, u)) return false;
  // Masking the top bit keeps the value within int64, so the negation cannot overflow; "-1" gives
  // u = 1 and out = -1.
  out = neg ? -static_cast<std::int64_t>(u & 0x7fffffffffffffffULL)
            : static_cast<std::int64_t>(u & 0x7fffffffffffffffULL);
  return true;
}

bool skip_field(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j]) && s[j] != '\n') ++j;
  if (j == i) return false;
  s.remove_prefix(j);
  return true;
}

bool next_word(std::string_view& s, std::string_view& out) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j]) && s[j] != '\n') ++j;
  if (j == i) return false;
  out = s.substr(i, j - i);
  s.remove_prefix(j);
  return true;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
  // The aggregate line is the first one and starts with "cpu" and a blank.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The blank tells the aggregate line from the per-core ones such as "cpu0".
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && is_space(line[3])) {
      line.remove_prefix(3);
      std::array<std::uint64_t, 8> f{};  // user nice system idle iowait irq softirq steal
      std::size_t n = 0;
      std::uint64_t v = 0;
      while (n < f.size() && next_u64(line, v)) f[n++] = v;
      if (n < 4) return std::nullopt;
      CpuTimes t;
      for (std::size_t i = 0; i < n; ++i) t.total += f[i];
      // Columns missing after idle stay 0. With user 10, nice 0, system 5, idle 80 and iowait 5,
      // total is 100, idle 85 and busy 15.
      std::uint64_t idle = f[3] + f[4];
      t.busy = t.total >= idle ? t.total - idle : 0;
      return t;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
  // Also catches a total that went backwards, where the unsigned subtraction below would wrap to a
  // huge number.
  if (after.total <= before.total) return 0.0;
  double dt = static_cast<double>(after.total - before.total);
  // Going from busy 15 of 100 to busy 65 of 300 gives db 50 over dt 200, so 25 percent.
  double db = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return std::clamp(db / dt * 100.0, 0.0, 100.0);
}

namespace {
// The leading non-negative finite real of `text` (after blanks), consumed.
bool next_real(std::string_view& text, double& out) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  text.remove_prefix(i);
  // from_chars ignores the locale, so the decimal point is a dot whatever the process has set; it
  // also accepts "inf" and "nan", hence the finite check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || !std::isfinite(out) || out < 0) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}
}  // namespace

std::optional<std::array<double, 3>> parse_loadavg(std::string_view text) {
  std::array<double, 3> out{};
  for (double& v : out)
    if (!next_real(text, v)) return std::nullopt;
  return out;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
  // -1 marks a value not seen, so a reported MemAvailable of 0 is kept and not replaced by the
  // estimate.
  std::int64_t total = -1, avail = -1, free = 0, buffers = 0, cached = 0, reclaim = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t kb = 0;
    if (!next_u64(rest, kb)) continue;
    // Up to 2^52 the product with 1024 is at most 2^62, which fits int64.
    if (kb > (static_cast<std::uint64_t>(1) << 52)) continue;  // absurd: ignore
    auto bytes = static_cast<std::int64_t>(kb * 1024);
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") avail = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SReclaimable") reclaim = bytes;
  }
  if (total <= 0) return std::nullopt;
  MemInfo m;
  m.total = total;
  m.available = avail >= 0 ? avail : free + buffers + cached + reclaim;
  m.available = std::clamp<std::int64_t>(m.available, 0, total);
  return m;
}

std::optional<PidStat> parse_pid_stat(std::string_view text) {
  // "pid (comm) S ppid ..." where comm may hold blanks and parentheses: it
  // ends at the last ')'.
  std::size_t open = text.find('(');
  // For "7 (a) b) S 1 ..." the comm is "a) b" and the state S; ending at the first ')' would shift
  // every later field.
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  PidStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  std::string_view s = text.substr(close + 1);
  std::string_view state;
  if (!next_word(s, state) || state.size() != 1) return std::nullopt;
  st.state = state[0];
  // Fields 4..13 (ppid .. cmajflt), then utime(14), stime(15).
  for (int i = 4; i <= 13; ++i)
    if (!skip_field(s)) return std::nullopt;
  if (!next_u64(s, st.utime) || !next_u64(s, st.stime)) return std::nullopt;
  // cutime(16) .. itrealvalue(21), then starttime(22), vsize(23), rss(24).
  for (int i = 16; i <= 21; ++i)
    if (!skip_field(s)) return std::nullopt;
  std::uint64_t vsize = 0;
  if (!next_u64(s, st.starttime) || !next_u64(s, vsize) || !next_i64(s, st.rss_pages))
    return std::nullopt;
  return st;
}

std::string_view status_word(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X':
    case 'x': return "dead";
    case 'K': return "wake-kill";
    case 'W': return "waking";
    case 'I': return "idle";
    case 'P': return "parked";
    default: return {};
  }
}

std::optional<DiskLine> parse_diskstats_line(std::string_view line) {
  std::uint64_t major = 0, minor = 0;
  DiskLine d;
  if (!next_u64(line, major) || !next_u64(line, minor) || !next_word(line, d.name))
    return std::nullopt;
  std::array<std::uint64_t, 10> f{};  // fields 4..13
  for (auto& v : f)
    if (!next_u64(line, v)) return std::nullopt;
  // f[0] is field 4, so these are fields 6, 10 and 13; anything after field 13 is left unread.
  d.sectors_read = f[2];
  d.sectors_written = f[6];
  d.io_ticks = f[9];
  return d;
}

std::vector<std::string_view> whole_disks_by_name(const std::vector<std::string_view>& names) {
  static constexpr std::string_view virtual_prefixes[] = {"loop", "ram", "zram", "dm-", "md",
                                                          "sr",   "fd",  "nbd",  "drbd"};
  auto is_virtual = [](std::string_view n) {
    for (auto p : virtual_prefixes)
      if (n.starts_with(p)) return true;
    return false;
  };
  // A partition is another disk's name followed by digits, or "p" and digits.
  auto partition_of = [](std::string_view n, std::string_view disk) {
    if (n.size() <= disk.size() || !n.starts_with(disk)) return false;
    std::string_view rest = n.substr(disk.size());
    // For disk "nvme0n1", the name "nvme0n1p2" leaves "p2" and then "2"; for "sda", "sda1" leaves
    // "1". A lone "p" is kept and fails the digit test.
    if (rest.front() == 'p' && rest.size() > 1) rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string_view> out;
  for (auto n : names) {
    if (n.empty() || is_virtual(n)) continue;
    // Each name is checked against the whole list, so "sda1" is dropped even when it comes before
    // "sda", but kept when "sda" is not listed.
    bool part = std::any_of(names.begin(), names.end(), [&](std::string_view other) {
      return other != n && !other.empty() && !is_virtual(other) && partition_of(n, other);
    });
    if (!part && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::string_view cmdline_basename(std::string_view cmdline) {
  // Without a NUL the whole text is taken; an empty text gives an empty name.
  std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  std::size_t slash = argv0.rfind('/');
  return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace vexmoor::platform::procfs
