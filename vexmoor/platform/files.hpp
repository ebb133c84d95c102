// Files and folders only this account may read: the data folder, the user
// databases, the listen file and the desktop log.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vexmoor::platform {

// Creates `dir` with its missing parents; the folders it creates are private
// (owner only, whatever the umask) and `dir` itself is made private when it
// existed already. Throws std::filesystem::filesystem_error.
void make_private_dirs(const std::filesystem::path& dir);
bool make_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// Creates the file empty and private when it is missing; narrows an existing
// one to its owner. A link is never followed. Throws
// std::filesystem::filesystem_error.
void ensure_private_file(const std::filesystem::path& file);

// Replaces the file's content; the file is private. With `exclusive`, a file
// or link already of that name is removed first and the new one is created
// afresh, so that a planted link can never redirect the write. Throws
// std::filesystem::filesystem_error.
void write_private_file(const std::filesystem::path& file, std::string_view text,
                        bool exclusive = false);

// Replaces the file's content (private, links not followed) and forces it
// to disk before returning. Throws std::system_error.
void write_synced(const std::filesystem::path& file, std::string_view text);

// Takes the group's and others' rights from `root` and, when `recursive`,
// from every folder and file below it; the owner's rights stay. Links are
// neither followed nor changed, other accounts' entries are left. Returns
// how many entries were narrowed; failures are skipped.
int tighten_tree(const std::filesystem::path& root, bool recursive = true);

// True when only the owner may read, write or enter the path (always true
// where the system keeps rights in access lists instead).
bool is_private(const std::filesystem::path& path);

}  // namespace vexmoor::platform
