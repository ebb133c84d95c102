/*
 * Makes Glances payloads uniform across its REST API versions, and composes the command line and
 * settings that start its server. On the reading side, sanitise_json works on the answer's text
 * and so belongs before parsing; plugins_from_all then splits the parsed answer and sends cpu,
 * diskio and processlist through their normalisers. The disk totals live in the caller's
 * Glances3DiskState, so the same object must be passed on every reading or they start again from
 * zero. On the starting side, the result of python_interpreter decides whether glances_command
 * goes through the launcher, and the command and glances_config share the same refresh helpers.
 */
#include "vexmoor/collector/glances_source.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "vexmoor/collector/numeric.hpp"
#include "vexmoor/collector/procfs.hpp"

namespace vexmoor::collector {

// Byte counts arrive as deltas, so they are added to a total per disk name and the row leaves with
// the total and a rate. With 4096 bytes read over 2 seconds and a total of 10000 so far, the row
// gets read_bytes 14096 and a rate of 2048. Entries that are not maps pass through unchanged, as
// does a payload that is not a list.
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
      // Adding an element can move the vector's storage, which invalidates the iterator, so it is
      // set anew.
      it = state.disks.end() - 1;
    }
    auto& d = it->second;
    // A read within the same Glances refresh repeats the same deltas.
    bool same_refresh = since == d.last_time_since_update && dr == d.last_read && dw == d.last_write;
    if (!same_refresh) {
      // A negative delta adds nothing to the total.
      d.read_bytes = sat_add(d.read_bytes, std::max<std::int64_t>(dr, 0));
      d.write_bytes = sat_add(d.write_bytes, std::max<std::int64_t>(dw, 0));
      d.last_time_since_update = since;
      d.last_read = dr;
      d.last_write = dw;
    }
    // A repeated read also gets here, so its row carries the unchanged total instead of the raw
    // delta.
    row["read_bytes"] = d.read_bytes;
    row["write_bytes"] = d.write_bytes;
    // A missing or zero interval gives a rate of 0 instead of a division by zero.
    row["read_bytes_rate_per_sec"] = since > 0 ? static_cast<double>(dr) / since : 0.0;
    row["write_bytes_rate_per_sec"] = since > 0 ? static_cast<double>(dw) / since : 0.0;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// Glances reports the single psutil state letter; the board speaks words.
void status_words(json::object& row) {
  // Only a one-character status is looked up; longer text is kept, as is a letter for which
  // status_word returns nothing.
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
      // The map is filled completely before it replaces *mi, because `a` refers to the list held
      // inside *mi. A list [1000, 5000, 7] becomes {rss: 1000, vms: 5000}; a shorter list just
      // yields fewer members.
      json::object m;
      if (a.size() > 0) m["rss"] = a[0];
      if (a.size() > 1) m["vms"] = a[1];
      *mi = std::move(m);
    }
  }
  status_words(row);
}

}  // namespace

// Copies the text while tracking whether it is inside a string, so only bare tokens are replaced:
// {"a":NaN,"b":"NaN"} becomes {"a":null,"b":"NaN"}.
std::string sanitise_json(std::string text) {
  std::string out;
  out.reserve(text.size());
  bool in_str = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      out += c;
      // The escaped character is copied together with its backslash, so \" does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') {
      in_str = true;
      out += c;
    } else if (text.compare(i, 3, "NaN") == 0) {
      out += "null";
      // Skips two characters here; the loop's own step covers the third.
      i += 2;
    } else if (text.compare(i, 9, "-Infinity") == 0) {
      // The sign goes with the word, since "-null" would not be valid JSON.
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

namespace {

// Accepts both a list of rows and a map of name to row. It changes the value directly so that
// plugins_from_all needs no second copy of the list; normalise_processlist wraps it for callers
// with a const payload.
void normalise_processlist_in_place(json::value& v, bool glances3) {
  if (v.is_array()) {
    for (json::value& e : v.get_array())
      if (e.is_object()) normalise_process(e.get_object(), glances3);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object())
      if (kv.value().is_object()) normalise_process(kv.value().get_object(), glances3);
  }
}

}  // namespace

json::value normalise_processlist(const json::value& payload, bool glances3) {
  json::value out = payload;
  normalise_processlist_in_place(out, glances3);
  return out;
}

json::value normalise_glances3_processlist(const json::value& payload) {
  return normalise_processlist(payload, true);
}

// Idle 85.26 and iowait 2.0 leave 12.74, stored as a total of 12.7. A missing iowait counts as 0,
// but without a numeric idle the payload keeps the total it came with.
json::value normalise_glances3_cpu(const json::value& payload) {
  if (!payload.is_object()) return payload;
  const json::object& in = payload.get_object();
  const json::value* idle = in.if_contains("idle");
  if (!idle || !idle->is_number()) return payload;
  double busy = 100.0 - lenient_real(idle) - lenient_real(in.if_contains("iowait"));
  // The clamp keeps shares that add up to slightly more than 100 from giving a negative total.
  busy = std::round(std::clamp(busy, 0.0, 100.0) * 10.0) / 10.0;
  json::object out = in;
  out["total"] = busy;
  return out;
}

PluginPayloads plugins_from_all(json::value all, int api, Glances3DiskState& disk_state) {
  PluginPayloads out(all.storage());  // the answer's own storage: moves, not copies
  if (!all.is_object()) return out;
  json::object& in = all.get_object();
  for (std::string_view plugin : GLANCES_PLUGINS) {
    json::value* v = in.if_contains(plugin);
    if (!v || v->is_null()) continue;
    // Taken, not copied: the process list is most of the answer.
    json::value taken = std::move(*v);
    // The cpu and diskio payloads need work only for API 3, while processlist is walked for every
    // version because its state letters must become words.
    if (plugin == "cpu" && api == 3) taken = normalise_glances3_cpu(taken);
    else if (plugin == "diskio" && api == 3) taken = normalise_glances3_diskio(taken, disk_state);
    else if (plugin == "processlist") normalise_processlist_in_place(taken, api == 3);
    out[plugin] = std::move(taken);
  }
  return out;
}

// ------------------------------------------------------- starting the child

namespace {

// Runs Glances' own entry point after switching off the top process's
// extended statistics. argv[1] is the Glances program, which is run as it is
// when its package cannot be imported by this interpreter. The process
// keeps the name "glances" so the process list shows what it is.
constexpr std::string_view LAUNCHER = R"(import os, sys
program = sys.argv.pop(1)
try:
    import glances
    from glances.processes import glances_processes
except Exception:
    os.execv(program, [program] + sys.argv[1:])
try:
    glances_processes.disable_extended()
except Exception:
    pass
try:
    import ctypes
    ctypes.CDLL(None).prctl(15, b"glances", 0, 0, 0)
except Exception:
    pass
sys.argv[0] = "glances"
sys.exit(glances.main())
)";

// to_string writes six decimals, so trailing zeros and then a bare point are dropped: 0.5 gives
// "0.5" and 2.0 gives "2". The floor of 0.1 keeps the result from becoming "0".
std::string seconds_text(double s) {
  std::string t = std::to_string(std::max(s, 0.1));
  while (t.size() > 1 && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Glances refreshes a plugin on the first request after its period has run
// out; half a reading period below the wanted spacing absorbs the jitter of
// the reads.
double plugin_refresh(const GlancesOptions& o) { return std::max(0.1, o.refresh_s / 2.0); }
// With the default periods of 1 and 4 seconds this gives 4 - 0.5 = 3.5, so a read 3 seconds after
// the last refresh reuses the list and the one at 4 seconds renews it. The maximum keeps the list
// from being refreshed more often than the other plugins.
double process_refresh(const GlancesOptions& o) {
  return std::max(plugin_refresh(o), o.process_refresh_s - o.refresh_s / 2.0);
}

}  // namespace

// The processcount section gets the same period as processlist, because Glances 3.x fills the list
// from that plugin. The default options give 0.5 for the global period and 3.5 for these two.
std::string glances_config(const GlancesOptions& options) {
  std::string r = seconds_text(plugin_refresh(options));
  std::string p = seconds_text(process_refresh(options));
  return "[global]\nrefresh=" + r + "\ncheck_update=false\n" +
         "[diskio]\nhide=loop.*,/dev/loop.*\n" + "[fs]\nhide=/boot.*,/snap.*\n" +
         "[processcount]\nrefresh=" + p + "\n" + "[processlist]\nrefresh=" + p + "\n";
}

std::vector<std::string> glances_command(const std::string& program,
                                         const std::vector<std::string>& interpreter, int port,
                                         const std::string& config,
                                         const GlancesOptions& options) {
  std::string plugins;
  for (auto p : GLANCES_PLUGINS) {
    if (!plugins.empty()) plugins += ',';
    plugins += p;
    // Glances 3.x fills the process list from the process-count plugin.
    if (p == "processlist") plugins += ",processcount";
  }
  std::vector<std::string> argv;
  // After "-c" and the launcher's text, the next argument becomes sys.argv[1], which the launcher
  // removes as the program's path. The program must therefore come directly before the Glances
  // options, which also makes the plain command correct when no interpreter is given.
  if (!interpreter.empty()) {
    argv = interpreter;
    argv.push_back("-c");
    argv.emplace_back(LAUNCHER);
  }
  argv.push_back(program);
  std::vector<std::string> rest = {"-w",
                                   "--disable-webui",
                                   "-B",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-C",
                                   config,
                                   "-t",
                                   seconds_text(plugin_refresh(options)),
                                   // Its own cache would hand out the previous
                                   // refresh to a request a moment early.
                                   "--cached-time",
                                   "0",
                                   "--disable-check-update",
                                   "--disable-autodiscover",
                                   "--disable-history",
                                   "--disable-plugin",
                                   "all",
                                   "--enable-plugin",
                                   plugins};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// Reads only the first line, and returns nothing when the file cannot be opened or does not start
// with "#!". For "#!/usr/bin/env python3" the result is both words; for "#!/usr/bin/python3" it is
// the path alone.
std::vector<std::string> python_interpreter(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line.rfind("#!", 0) != 0) return {};
  std::vector<std::string> words;
  std::size_t i = 2;
  // Three words are enough to stop at, since no accepted form has more than two.
  while (i < line.size() && words.size() < 3) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  auto base = [](const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // Compares only the start of the last path component, so "python3.11" matches as well.
  auto is_python = [&](const std::string& w) { return base(w).rfind("python", 0) == 0; };
  if (words.empty() || words[0].empty() || words[0][0] != '/') return {};
  if (is_python(words[0])) {
    // One option word ("-s", "-E") goes along; more cannot be on the line.
    if (words.size() == 1) return {words[0]};
    // A second word that is not an option is refused.
    if (words.size() == 2 && words[1][0] == '-') return words;
    return {};
  }
  if (words.size() == 2 && base(words[0]) == "env" && is_python(words[1]))
    return {words[0], words[1]};
  return {};
}

}  // namespace vexmoor::collector
