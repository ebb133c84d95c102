// How board records become remote records, and back: one remote record per
// kind and record id, the later write replacing the earlier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/activity/port.hpp"
#include "vexmoor/base/models.hpp"

namespace vexmoor::activity {

inline constexpr std::string_view DEFAULT_THREAD_RECORD = "agent-desk";
inline constexpr std::string_view DEFAULT_DESK_RECORD = "desk";
inline constexpr std::size_t CHAT_TITLE_MAX = 72;

struct RemoteRecord {
  std::string kind;  // "incident", "chat_thread", "action_log", "rule", "mute", "desk_session"
  std::string record_id;
  double updated_at = 0.0;
  json::object payload;
};

// The first user message whose content, with white space runs folded to one
// blank and the ends trimmed, is not empty, cut to 72 characters; "Chat" when
// there is none.
std::string chat_title(const std::vector<ChatMessage>& messages);

RemoteRecord record_of(const Incident& incident);
RemoteRecord record_of_thread(const AgentSession& session, const std::string& title = "");
RemoteRecord record_of(const ActionLogRow& row);
RemoteRecord record_of(const Rule& rule);
RemoteRecord record_of(const Mute& mute);
RemoteRecord record_of_desk(const AgentSession& session);

// Writes one reported change through `cloud` with `id_token`. False (and
// nothing sent) for a kind that is not mirrored; ValidationError when the
// payload is not the kind's record; the cloud's own failures pass through.
bool write_change(ActivityCloud& cloud, const std::string& id_token,
                  const std::string& change_kind, const json::value& payload);

// Reads the `records` of a listing into a bundle, skipping (and logging
// "activity blob skipped kind=%s") entries that do not read as their record.
ActivityBundle bundle_from_listing(const json::object& listing);

}  // namespace vexmoor::activity
