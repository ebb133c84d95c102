/*
 * Maps the loosely shaped Glances payloads to one Sample. Each plugin is brought to a list of rows
 * or a single object, from which lenient readers take the fields, so a plugin that is absent
 * leaves its part of the sample at the defaults. Disk rows are narrowed to whole disks and summed
 * before the rates are worked out against the caller's previous reading. The new reading goes back
 * beside the sample, as no state is kept here.
 */
#include "vexmoor/collector/glances_map.hpp"

#include <algorithm>

#include "vexmoor/base/text.hpp"
#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor::collector {

namespace {

constexpr std::size_t TOP_N = 12;

bool any_map_value(const json::object& o) {
  return std::any_of(o.begin(), o.end(), [](const auto& kv) { return kv.value().is_object(); });
}

// Null stands for both an absent plugin and one that is not an object, so callers need a single
// test.
const json::object* as_map(const PluginPayloads& plugins, std::string_view name) {
  const json::value* v = plugins.if_contains(name);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Picks the file system that stands for the machine: the system drive if one is given, else the
// mount "/", and the largest one when neither is found. Only an empty list gives no result.
std::optional<json::object> root_fs(const std::vector<json::object>& rows,
                                    const std::optional<std::string>& system_drive) {
  if (rows.empty()) return std::nullopt;
  if (system_drive) {
    // Trailing separators go so that different spellings meet: "C:\" becomes "C:", and a mount
    // "c:/" turned into "c:\" still starts with it, as case is ignored.
    std::string drive = *system_drive;
    while (!drive.empty() && (drive.back() == '/' || drive.back() == '\\')) drive.pop_back();
    for (const json::object& r : rows) {
      std::string mnt = lenient_text(r.if_contains("mnt_point"));
      std::replace(mnt.begin(), mnt.end(), '/', '\\');
      if (text::istarts_with_ascii(mnt, drive)) return r;
    }
  } else {
    for (const json::object& r : rows) {
      const json::value* m = r.if_contains("mnt_point");
      if (m && m->is_string() && m->get_string() == "/") return r;
    }
  }
  const json::object* best = nullptr;
  double best_size = 0;
  for (const json::object& r : rows) {
    double size = lenient_real(r.if_contains("size"));
    // The first row is taken whatever its size, so best is set even when no row has one; on equal
    // sizes the earlier row stays.
    if (!best || size > best_size) {
      best = &r;
      best_size = size;
    }
  }
  return *best;
}

// Keeps whole disks only, since a partition's bytes are also counted in its disk and would be
// summed twice. The pointers lead into rows, which must outlive the result.
std::vector<const json::object*> physical_disks(const std::vector<json::object>& rows) {
  std::vector<const json::object*> out;
  if (rows.empty()) return out;
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const json::object& r : rows) names.push_back(lenient_text(r.if_contains("disk_name")));
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (text::istarts_with_ascii(names[i], "physicaldrive")) out.push_back(&rows[i]);
  // Once such names exist, the other rows are left out altogether, drive letters for instance.
  if (!out.empty()) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row is a partition when another row's different name begins its own: "sda1" is dropped
    // beside "sda", but kept when "sda" is not listed. Equal names do not exclude each other.
    bool partition = false;
    for (std::size_t j = 0; j < rows.size() && !partition; ++j)
      partition = names[j] != names[i] && names[i].starts_with(names[j]);
    if (!partition) out.push_back(&rows[i]);
  }
  if (out.empty())
    for (const json::object& r : rows) out.push_back(&r);
  return out;
}

// Copies only the named keys, in row order. A row with none of them is skipped and does not use up
// the limit.
json::array kept_rows(const std::vector<json::object>& rows,
                      std::initializer_list<std::string_view> keys, std::size_t limit) {
  json::array out;
  for (const json::object& r : rows) {
    if (out.size() >= limit) break;
    json::object kept;
    for (std::string_view k : keys)
      if (const json::value* v = r.if_contains(k)) kept[k] = *v;
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// Gives nothing for a missing or empty payload, but an empty object for a filled payload that has
// none of the keys.
std::optional<json::object> kept_keys(const json::object* payload,
                                      std::initializer_list<std::string_view> keys) {
  if (!payload || payload->empty()) return std::nullopt;
  json::object kept;
  for (std::string_view k : keys)
    if (const json::value* v = payload->if_contains(k)) kept[k] = *v;
  return kept;
}

}  // namespace

double as_real(const json::value* v) { return lenient_real(v); }
std::int64_t as_int(const json::value* v) { return lenient_int(v); }

// Brings the shapes a plugin may take to one list: an array of objects, a single flat object, or
// an object of objects by name. Rows are copies, so the payload need not outlive them.
std::vector<json::object> payload_rows(const json::value* payload, std::string_view name_key) {
  std::vector<json::object> rows;
  if (!payload) return rows;
  if (payload->is_array()) {
    for (const json::value& e : payload->get_array())
      if (e.is_object()) rows.push_back(e.get_object());
    return rows;
  }
  if (!payload->is_object()) return rows;
  const json::object& o = payload->get_object();
  // One object among the values is enough to treat the payload as a collection, even when it also
  // has a key such as "total".
  bool nested = any_map_value(o);
  if (!nested && !name_key.empty() && o.contains(name_key)) {
    rows.push_back(o);
    return rows;
  }
  // A flat object without the name key still counts as one row if it carries a figure of its own.
  if (!nested && (o.contains("percent") || o.contains("total"))) {
    rows.push_back(o);
    return rows;
  }
  for (const auto& kv : o) {
    if (kv.value().is_object()) {
      // The outer key is not copied into the row, so a nested row is known only by the name it
      // holds itself.
      rows.push_back(kv.value().get_object());
    } else if (!name_key.empty()) {
      json::object r;
      // A plain value leaves just its name: "sda": 5 with the name key "disk_name" becomes a row
      // with disk_name "sda", and the 5 is dropped. Without a name key the entry is skipped.
      r[name_key] = json::string(kv.key());
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::pair<Sample, DiskPrev> snapshot_from_glances(const PluginPayloads& plugins, double ts,
                                                  double idle_seconds,
                                                  const std::vector<std::int64_t>& hung_pids,
                                                  const std::optional<DiskPrev>& disk_prev,
                                                  std::optional<std::string> system_drive) {
  Sample s;
  s.ts = ts;
  if (const json::object* cpu = as_map(plugins, "cpu")) s.cpu = as_real(cpu->if_contains("total"));
  if (const json::object* mem = as_map(plugins, "mem")) {
    s.ram_percent = as_real(mem->if_contains("percent"));
    s.ram_used_bytes = as_int(mem->if_contains("used"));
    s.ram_total_bytes = as_int(mem->if_contains("total"));
  }

  auto fs = payload_rows(plugins.if_contains("fs"), "mnt_point");
  if (auto root = root_fs(fs, system_drive)) {
    s.disk_percent = as_real(root->if_contains("percent"));
    s.system.disk_total_bytes = as_int(root->if_contains("size"));
    s.system.disk_free_bytes = as_int(root->if_contains("free"));
  }
  if (const json::object* load = as_map(plugins, "load")) {
    s.system.load_1 = as_real(load->if_contains("min1"));
    s.system.load_5 = as_real(load->if_contains("min5"));
    s.system.load_15 = as_real(load->if_contains("min15"));
    s.system.cores = as_int(load->if_contains("cpucore"));
  }

  auto disk_rows = payload_rows(plugins.if_contains("diskio"), "disk_name");
  std::int64_t read = 0, write = 0, busy = 0;
  double lib_read = 0, lib_write = 0;
  bool lib_rates = false;
  for (const json::object* r : physical_disks(disk_rows)) {
    read = sat_add(read, as_int(r->if_contains("read_bytes")));
    write = sat_add(write, as_int(r->if_contains("write_bytes")));
    busy = sat_add(busy, busy_ms(*r));
    double rr = as_real(r->if_contains("read_bytes_rate_per_sec"));
    double wr = as_real(r->if_contains("write_bytes_rate_per_sec"));
    // One disk with a rate of its own switches the whole sample to the supplied rates, reads and
    // writes together, so the two sources are never mixed in a sum.
    if (rr != 0.0 || wr != 0.0) {
      lib_rates = true;
      lib_read += rr;
      lib_write += wr;
    }
  }
  // Needed even when Glances supplies rates, because the busy percentage and the next previous
  // reading come from here.
  Throughput t = throughput(disk_prev, ts, read, write, busy);
  s.disk_read_bps = lib_rates ? lib_read : t.read_bps;
  s.disk_write_bps = lib_rates ? lib_write : t.write_bps;
  s.disk_util = t.busy_percent;

  s.idle_seconds = idle_seconds;
  s.hung_pids = hung_pids;

  auto procs = payload_rows(plugins.if_contains("processlist"), "pid");
  s.processes.reserve(procs.size());
  for (const json::object& r : procs) {
    std::int64_t pid = as_int(r.if_contains("pid"));
    // A row without a usable pid reads as 0 and is dropped here too.
    if (pid <= 0) continue;
    ProcessSnap p;
    p.pid = pid;
    p.name = lenient_text(r.if_contains("name"));
    if (p.name.empty()) p.name.assign(1, '?');
    p.cpu = as_real(r.if_contains("cpu_percent"));
    const json::value* mi = r.if_contains("memory_info");
    p.rss = mi && mi->is_object() ? as_int(mi->get_object().if_contains("rss")) : 0;
    p.status = lenient_text(r.if_contains("status"));
    p.hung = std::find(hung_pids.begin(), hung_pids.end(), pid) != hung_pids.end();
    p.user = lenient_text(r.if_contains("username"));
    // Glances lists the arguments; an older one gives one text.
    if (const json::value* cmd = r.if_contains("cmdline"); cmd && cmd->is_array()) {
      std::string line;
      for (const json::value& arg : cmd->get_array()) {
        if (!arg.is_string()) continue;
        // The space goes in only once there is text, so leading empty arguments add none.
        if (!line.empty()) line += ' ';
        line += arg.get_string();
      }
      p.command = platform::fitted_command(std::move(line));
    } else {
      p.command = platform::fitted_command(lenient_text(cmd));
    }
    s.processes.push_back(std::move(p));
  }
  // Highest CPU share first, then the larger resident size; rows equal in both keep the order
  // Glances gave.
  std::stable_sort(s.processes.begin(), s.processes.end(),
                   [](const ProcessSnap& a, const ProcessSnap& b) {
                     if (a.cpu != b.cpu) return a.cpu > b.cpu;
                     return a.rss > b.rss;
                   });
  // Cut only after sorting, so the busiest stay. A hung process may fall off the list, but its pid
  // remains in s.hung_pids.
  if (s.processes.size() > TOP_N) s.processes.resize(TOP_N);

  auto gpu = kept_rows(payload_rows(plugins.if_contains("gpu")),
                       {"name", "proc", "mem", "temperature"}, 8);
  // The key is set only when rows were kept, so a reader must expect it to be absent; the sensors
  // follow the same rule.
  if (!gpu.empty()) s.extra["gpu"] = std::move(gpu);
  auto sensors = kept_rows(payload_rows(plugins.if_contains("sensors")),
                           {"label", "type", "unit", "value"}, 12);
  if (!sensors.empty()) s.extra["sensors"] = std::move(sensors);
  if (auto load = kept_keys(as_map(plugins, "load"), {"min1", "min5", "min15", "cpucore"}))
    s.extra["load"] = std::move(*load);
  if (auto swap = kept_keys(as_map(plugins, "memswap"), {"percent", "used", "total"}))
    s.extra["memswap"] = std::move(*swap);
  // The reading is returned even when there was none before: that first call reports a busy share
  // of 0, and the second has something to compare with.
  return {std::move(s), t.prev};
}

}  // namespace vexmoor::collector
