#include "vexmoor/collector/glances_source.hpp"

#include <algorithm>

#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/collector/procfs.hpp"

namespace vexmoor::collector {

json::value normalise_glances3_diskio(const json::value& payload, Glances3DiskState& state) {
  if (!payload.is_array()) return payload;
  json::array out;
  for (const json::value& e : payload.get_array()) {
    if (!e.is_object()) {
      out.push_back(e);
      continue;
    }
    json::object row = e.get_object();
    std::string name = lenient_text(row.if_contains("disk_name"));
    std::int64_t dr = lenient_int(row.if_contains("read_bytes"));
    std::int64_t dw = lenient_int(row.if_contains("write_bytes"));
    double since = lenient_real(row.if_contains("time_since_update"));
    auto it = std::find_if(state.disks.begin(), state.disks.end(),
                           [&](const auto& d) { return d.first == name; });
    if (it == state.disks.end()) {
      state.disks.emplace_back(name, Glances3DiskState::Disk{});
      it = state.disks.end() - 1;
    }
    auto& d = it->second;
    // A read within the same Glances refresh repeats the same deltas.
    bool same_refresh = since == d.last_time_since_update && dr == d.last_read && dw == d.last_write;
    if (!same_refresh) {
      d.read_bytes = sat_add(d.read_bytes, std::max<std::int64_t>(dr, 0));
      d.write_bytes = sat_add(d.write_bytes, std::max<std::int64_t>(dw, 0));
      d.last_time_since_update = since;
      d.last_read = dr;
      d.last_write = dw;
    }
    row["read_bytes"] = d.read_bytes;
    row["write_bytes"] = d.write_bytes;
    row["read_bytes_rate_per_sec"] = since > 0 ? static_cast<double>(dr) / since : 0.0;
    row["write_bytes_rate_per_sec"] = since > 0 ? static_cast<double>(dw) / since : 0.0;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// Glances reports the single psutil state letter; the board speaks words.
void status_words(json::object& row) {
  json::value* st = row.if_contains("status");
  if (!st || !st->is_string() || st->get_string().size() != 1) return;
  std::string_view w = procfs::status_word(st->get_string()[0]);
  if (!w.empty()) *st = json::string(w);
}

void normalise_process(json::object& row, bool glances3) {
  if (glances3) {
    json::value* mi = row.if_contains("memory_info");
    if (mi && mi->is_array()) {
      const json::array& a = mi->get_array();
      json::object m;
      if (a.size() > 0) m["rss"] = a[0];
      if (a.size() > 1) m["vms"] = a[1];
      *mi = std::move(m);
    }
  }
  status_words(row);
}

}  // namespace

std::string sanitise_json(std::string text) {
  std::string out;
  out.reserve(text.size());
  bool in_str = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') {
      in_str = true;
      out += c;
    } else if (text.compare(i, 3, "NaN") == 0) {
      out += "null";
      i += 2;
    } else if (text.compare(i, 9, "-Infinity") == 0) {
      out += "null";
      i += 8;
    } else if (text.compare(i, 8, "Infinity") == 0) {
      out += "null";
      i += 7;
    } else {
      out += c;
    }
  }
  return out;
}

json::value normalise_processlist(const json::value& payload, bool glances3) {
  json::value out = payload;
  if (out.is_array()) {
    for (json::value& e : out.get_array())
      if (e.is_object()) normalise_process(e.get_object(), glances3);
  } else if (out.is_object()) {
    for (auto& kv : out.get_object())
      if (kv.value().is_object()) normalise_process(kv.value().get_object(), glances3);
  }
  return out;
}

json::value normalise_glances3_processlist(const json::value& payload) {
  return normalise_processlist(payload, true);
}

}  // namespace vexmoor::collector
