#include "vexmoor/activity/records.hpp"

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::activity {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("activity");
  return l;
}

std::string fold_space(std::string_view s) {
  std::string out;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

json::object object_of(const json::value& v) {
  if (v.is_object()) return v.get_object();
  return {};
}

}  // namespace

std::string chat_title(const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != Role::user) continue;
    std::string folded = fold_space(m.content);
    if (!folded.empty()) return std::string(text::char_prefix(folded, CHAT_TITLE_MAX));
  }
  return "Chat";
}

RemoteRecord record_of(const Incident& incident) {
  return {"incident", incident.id, incident.updated_at, object_of(to_json(incident))};
}

RemoteRecord record_of_thread(const AgentSession& session, const std::string& title) {
  std::string id = session.thread_key.empty() ? std::string(DEFAULT_THREAD_RECORD)
                                              : session.thread_key;
  std::string t = title.empty() ? chat_title(session.messages) : title;
  json::object payload{{"title", t}, {"session", to_json(session)}};
  return {"chat_thread", std::move(id), session.updated_at, std::move(payload)};
}

RemoteRecord record_of(const ActionLogRow& row) {
  return {"action_log", row.id, row.ts, object_of(to_json(row))};
}

RemoteRecord record_of(const Rule& rule) {
  return {"rule", rule.id, rule.created_at, object_of(to_json(rule))};
}

RemoteRecord record_of(const Mute& mute) {
  return {"mute", mute.id, mute.until_ts, object_of(to_json(mute))};
}

RemoteRecord record_of_desk(const AgentSession& session) {
  std::string id = session.id.empty() ? std::string(DEFAULT_DESK_RECORD) : session.id;
  return {"desk_session", std::move(id), session.updated_at, object_of(to_json(session))};
}

bool write_change(ActivityCloud& cloud, const std::string& token, const std::string& kind,
                  const json::value& payload) {
  if (kind == "incident") {
    cloud.upsert_incident(token, from_json<Incident>(payload));
  } else if (kind == "chat_thread") {
    cloud.upsert_chat_thread(token, from_json<AgentSession>(payload));
  } else if (kind == "action_log") {
    cloud.upsert_action_log(token, from_json<ActionLogRow>(payload));
  } else if (kind == "rule") {
    cloud.upsert_rule(token, from_json<Rule>(payload));
  } else if (kind == "mute") {
    cloud.upsert_mute(token, from_json<Mute>(payload));
  } else if (kind == "session") {
    cloud.upsert_session(token, from_json<AgentSession>(payload));
  } else {
    return false;
  }
  return true;
}

ActivityBundle bundle_from_listing(const json::object& listing) {
  ActivityBundle bundle;
  auto it = listing.find("records");
  if (it == listing.end() || !it->value().is_array()) return bundle;
  for (const auto& entry : it->value().get_array()) {
    if (!entry.is_object()) continue;
    const json::object& e = entry.get_object();
    json::value payload = json::object{};
    if (auto p = e.find("payload"); p != e.end() && !p->value().is_null()) payload = p->value();
    if (!payload.is_object()) continue;
    std::string kind(json_string(e, "kind").value_or(""));
    try {
      if (kind == "incident") {
        bundle.incidents.push_back(from_json<Incident>(payload));
      } else if (kind == "action_log") {
        bundle.actions.push_back(from_json<ActionLogRow>(payload));
      } else if (kind == "rule") {
        bundle.rules.push_back(from_json<Rule>(payload));
      } else if (kind == "mute") {
        bundle.mutes.push_back(from_json<Mute>(payload));
      } else if (kind == "chat_thread") {
        const json::object& p = payload.get_object();
        const json::value* inner = p.if_contains("session");
        const json::value& source = inner && inner->is_object() ? *inner : payload;
        AgentSession s = from_json<AgentSession>(source);
        ActivityChat chat;
        chat.thread_key = s.thread_key;
        std::string title(json_string(p, "title").value_or(""));
        chat.title = title.empty() ? chat_title(s.messages) : title;
        chat.updated_at = s.updated_at;
        chat.incident_id = s.incident_id;
        chat.session = std::move(s);
        bundle.chats.push_back(std::move(chat));
      } else if (kind == "desk_session") {
        bundle.session = from_json<AgentSession>(payload);
      }
    } catch (const std::exception&) {
      log().warning("activity blob skipped kind=" + kind);
    }
  }
  return bundle;
}

}  // namespace vexmoor::activity
