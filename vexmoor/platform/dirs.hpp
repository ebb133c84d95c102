// Where things are: the running program, the user's home and the default
// data folder; the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

// The program's arguments after its name, UTF-8 (on Windows from the wide
// command line: `argv` there is in the ANSI code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// The running program's own file; throws std::system_error when unknown.
std::filesystem::path own_executable();

// The user's home folder (HOME or the account's, USERPROFILE on Windows);
// the working folder when none is known.
std::filesystem::path home_dir();

// The data folder when none is configured: ~/.local/share/vexmoor, or
// %LOCALAPPDATA%\Vexmoor on Windows.
std::filesystem::path default_data_dir();

// The process environment, UTF-8. Every read and write of it goes through
// these: on Windows the C runtime's copy cannot hold an empty value (setting
// one deletes the variable), so these use the system's own block, which
// child processes inherit, and an empty value stays an empty value.
std::optional<std::string> get_env(const std::string& name);
// Sets an environment variable (replacing it); an empty value is kept.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Copies access and modification times of `from` onto `to`; throws
// std::system_error.
void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexmoor::platform
