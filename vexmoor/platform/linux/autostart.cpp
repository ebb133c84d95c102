// Startup entries on Linux: the user's XDG autostart entry, hidden with
// Hidden=true (a system entry is copied into the user's folder first, which
// overrides it), and a systemd user unit of that name, disabled.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "vexmoor/platform/linux/tools.hpp"
#include "vexmoor/platform/native_fixes.hpp"
#include "vexmoor/platform/system_settings.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;
using namespace linux_tools;

namespace {

// The entry's file name, or none when the name could reach outside the folder.
std::optional<std::string> desktop_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name.ends_with(".desktop") ? name : name + ".desktop";
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key of a "Key=value" line ("" for other lines).
std::string key_of(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return {};
  std::string k = line.substr(0, eq);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
  return k;
}

// The entry with Hidden=true as the last key of its [Desktop Entry] group,
// any earlier Hidden line dropped.
std::string hidden(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  bool in_main = false, done = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      if (in_main && !done) {
        out += "Hidden=true\n";
        done = true;
      }
      in_main = line == "[Desktop Entry]";
    } else if (in_main && key_of(line) == "Hidden") {
      continue;
    }
    out += line + "\n";
  }
  if (!done) out += in_main ? "Hidden=true\n" : "[Desktop Entry]\nHidden=true\n";
  return out;
}

// Writes beside the target and renames over it, so a link standing there is
// replaced, never written through.
void replace_file(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".vx-tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("Could not write " + target.string());
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    if (err == EACCES || err == EPERM) throw AccessDenied("Cannot write " + target.string());
    throw std::system_error(err, std::generic_category(), "rename " + target.string());
  }
}

// "hidden" when the user's entry was hidden, "copied" when a system entry was
// copied and hidden, "" when neither exists.
std::string hide_autostart(const std::string& file) {
  const fs::path user_dir = config_home() / "autostart";
  const fs::path user_entry = user_dir / file;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(user_entry, ec))) {
    // A link is read (its target is the entry) but replaced by a file.
    const auto text = read_file(user_entry);
    if (!text) throw std::runtime_error("Could not read " + user_entry.string());
    replace_file(user_entry, hidden(*text));
    return "hidden";
  }
  for (const fs::path& dir : config_dirs()) {
    const fs::path sys = dir / "autostart" / file;
    if (!fs::is_regular_file(sys, ec)) continue;
    const auto text = read_file(sys);
    if (!text) continue;
    fs::create_directories(user_dir, ec);
    replace_file(user_entry, hidden(*text));
    return "copied";
  }
  return {};
}

}  // namespace

std::optional<NativeOutcome> native_disable_startup(const std::string& name) {
  const auto file = desktop_file_name(name);
  if (!file) return error("'" + name + "' is not a startup entry name.");
  const std::string how = hide_autostart(*file);
  const std::string entry = (config_home() / "autostart" / *file).string();
  std::string undo;
  if (how == "hidden") undo = "Remove the line Hidden=true from " + entry + ".";
  if (how == "copied") undo = "Delete " + entry + " (a hidden copy of the system entry).";

  const std::string stem = file->substr(0, file->size() - 8);
  if (const auto unit = unit_name(stem); unit && load_state(*unit, true) == "loaded") {
    const auto r = run_tool({"systemctl", "--user", "disable", *unit});
    if (r && r->code == 0) {
      if (!undo.empty()) undo += " ";
      undo += "Enable the user unit again with: systemctl --user enable " + *unit;
    } else if (how.empty()) {
      return error(r ? (r->output.empty() ? "systemctl --user disable " + *unit + " failed"
                                          : r->output)
                     : "systemctl is not available.");
    }
  }
  if (undo.empty()) return error("No current-user startup entry named '" + name + "'.");
  return ok("Disabled startup entry " + name + ".", undo);
}

}  // namespace vexmoor::platform
