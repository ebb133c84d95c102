// Per-user board files: DATA_DIR/users/<safe uid>/app.db, the one-time hand
// over of the old machine-wide "app.db" to the first user who signs in, and
// the removal of a user's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vexmoor/store/store.hpp"

namespace vexmoor {

// Claims the legacy file for the user first, then opens the user's Store
// (creating folder, file and schema when missing). `data_dir` empty means the
// configured data directory.
std::shared_ptr<Store> open_user_store(std::string_view uid,
                                       const std::filesystem::path& data_dir = {});

// Copies the legacy file (default DATA_DIR/app.db) to the user's path and
// writes the "legacy_claimed" marker, unless the user already has a file, the
// marker exists, or the legacy file holds no activity. True when copied.
// Copy and marker failures throw.
bool claim_legacy_db(std::string_view uid, const std::filesystem::path& data_dir = {},
                     const std::optional<std::filesystem::path>& legacy = std::nullopt);

// True when `db` is a regular SQLite file in which one of chat_threads,
// incidents, action_log holds a row. Never creates the file (an unfinished
// write left in it is rolled back); never throws.
bool legacy_has_activity(const std::filesystem::path& db);

// Removes the user's folder with everything in it; failures are ignored.
void wipe_user_dir(std::string_view uid, const std::filesystem::path& data_dir = {});

}  // namespace vexmoor
