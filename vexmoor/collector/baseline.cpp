#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/base/models.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "vexmoor/collector/numeric.hpp"

namespace vexmoor::collector {

json::array top_payload(const Sample& sample) {
  json::array out;
  std::size_t n = std::min<std::size_t>(sample.processes.size(), 5);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ProcessSnap& p = sample.processes[i];
    json::object o;
    o["pid"] = p.pid;
    o["name"] = p.name;
    o["cpu"] = p.cpu;
    o["rss"] = p.rss;
    out.push_back(std::move(o));
  }
  return out;
}

RollupBuffer::RollupBuffer(double window_s) : window_s_(window_s) {}

std::optional<json::object> RollupBuffer::add(const Sample& s) {
  if (!start_) start_ = s.ts;
  ++n_;
  cpu_ += s.cpu;
  ram_percent_ += s.ram_percent;
  ram_used_ += static_cast<double>(s.ram_used_bytes);
  disk_percent_ += s.disk_percent;
  read_ += s.disk_read_bps;
  write_ += s.disk_write_bps;
  util_ += s.disk_util;
  last_top_ = top_payload(s);
  if (s.ts - *start_ < window_s_) return std::nullopt;

  double n = static_cast<double>(std::max(n_, 1));
  json::object r;
  r["ts"] = s.ts;
  r["cpu"] = cpu_ / n;
  r["ram_percent"] = ram_percent_ / n;
  r["ram_used"] = ram_used_ / n;
  r["disk_percent"] = disk_percent_ / n;
  r["disk_read_bps"] = read_ / n;
  r["disk_write_bps"] = write_ / n;
  r["disk_util"] = util_ / n;
  r["top"] = std::move(last_top_);
  start_ = s.ts;
  n_ = 0;
  cpu_ = ram_percent_ = ram_used_ = disk_percent_ = read_ = write_ = util_ = 0.0;
  last_top_ = json::array();
  return r;
}

namespace {

int utc_hour(double ts) {
  if (!std::isfinite(ts)) return -1;
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return -1;
  return tm.tm_hour;
}

bool number_of(const json::object& row, std::string_view key, double& out) {
  const json::value* v = row.if_contains(key);
  if (!v) return false;
  if (v->is_double()) out = v->get_double();
  else if (v->is_int64()) out = static_cast<double>(v->get_int64());
  else if (v->is_uint64()) out = static_cast<double>(v->get_uint64());
  else return false;
  return std::isfinite(out);
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double usual(const std::vector<const json::object*>& same_hour,
             const std::vector<json::object>& rows, std::string_view key, double current) {
  std::vector<double> vals;
  double x = 0;
  for (const json::object* r : same_hour)
    if (number_of(*r, key, x)) vals.push_back(x);
  if (vals.size() < 4) {
    vals.clear();
    for (const json::object& r : rows)
      if (number_of(r, key, x)) vals.push_back(x);
  }
  if (vals.empty()) return current;
  return median(vals);
}


}  // namespace

json::object compare_baseline(const SamplesSince& samples_since, const Sample& sample,
                              std::optional<double> now) {
  std::vector<json::object> rows =
      samples_since ? samples_since(sample.ts - BASELINE_DAYS * 86400.0)
                    : std::vector<json::object>{};
  int hour = utc_hour(sample.ts);
  std::vector<const json::object*> same_hour;
  for (const json::object& r : rows) {
    double ts = 0;
    if (number_of(r, "ts", ts) && utc_hour(ts) == hour) same_hour.push_back(&r);
  }
  double cpu_usual = usual(same_hour, rows, "cpu", sample.cpu);
  double ram_usual = usual(same_hour, rows, "ram_percent", sample.ram_percent);
  double disk_usual = usual(same_hour, rows, "disk_percent", sample.disk_percent);
  double busy_usual = usual(same_hour, rows, "disk_util", sample.disk_util);
  // Now and usual are the same measure: the busy time the rollups store.
  double busy_now = sample.disk_util;

  // Names usually on top, over the newest 240 rows.
  std::vector<std::pair<std::string, int>> counts;
  std::size_t first = rows.size() > 240 ? rows.size() - 240 : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const json::value* top = rows[i].if_contains("top");
    if (!top || !top->is_array()) continue;
    for (const json::value& e : top->get_array()) {
      if (!e.is_object()) continue;
      std::string name = lenient_text(e.get_object().if_contains("name"));
      if (name.empty()) continue;
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == name; });
      if (it == counts.end()) counts.emplace_back(std::move(name), 1);
      else ++it->second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json::array hot;
  for (std::size_t i = 0; i < counts.size() && i < 8; ++i) hot.emplace_back(counts[i].first);

  json::object out;
  out["samples_kept"] = static_cast<std::int64_t>(rows.size());
  out["same_hour_samples"] = static_cast<std::int64_t>(same_hour.size());
  out["cpu_now"] = sample.cpu;
  out["cpu_usual"] = py_round(cpu_usual, 1);
  out["cpu_unusual"] = sample.cpu >= cpu_usual + 25.0 && sample.cpu >= 50.0;
  out["ram_now"] = sample.ram_percent;
  out["ram_usual"] = py_round(ram_usual, 1);
  out["ram_unusual"] = sample.ram_percent >= ram_usual + 15.0 && sample.ram_percent >= 70.0;
  out["disk_now"] = sample.disk_percent;
  out["disk_usual"] = py_round(disk_usual, 1);
  out["disk_unusual"] = sample.disk_percent >= 90.0;
  out["disk_busy_now"] = py_round(busy_now, 1);
  out["disk_busy_usual"] = py_round(busy_usual, 1);
  out["disk_busy_unusual"] = busy_now >= 70.0;
  out["disk_read_mbps"] = py_round(sample.disk_read_bps / 1048576.0, 2);
  out["disk_write_mbps"] = py_round(sample.disk_write_bps / 1048576.0, 2);
  out["usual_hot_processes"] = std::move(hot);
  out["window_days"] = BASELINE_DAYS;
  out["generated_at"] = now ? *now : unix_now();
  return out;
}

}  // namespace vexmoor::collector
