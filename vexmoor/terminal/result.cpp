#include "vexmoor/terminal/result.hpp"

#include <type_traits>

#include <boost/mp11.hpp>

namespace vexmoor::terminal {

namespace {

// Reads one optional member from its JSON value; false when the type does
// not fit (the value then stays among the extras).
bool read_member(const json::value& v, std::optional<std::string>& out) {
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool read_member(const json::value& v, std::optional<std::int64_t>& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

}  // namespace

ActionResult ActionResult::make(ActionStatus status, std::string detail) {
  ActionResult r;
  r.status = status;
  r.detail = std::move(detail);
  return r;
}

ActionResult ActionResult::make(ActionStatus status, std::string detail, std::string undo_hint) {
  ActionResult r = make(status, std::move(detail));
  r.undo_hint = std::move(undo_hint);
  return r;
}

std::string_view ActionResult::status_word() const { return word(status); }

const std::string& ActionResult::detail_text() const {
  static const std::string empty;
  return detail ? *detail : empty;
}

json::object ActionResult::to_json() const {
  json::object o;
  o.reserve(6 + extras.size());
  boost::mp11::mp_for_each<boost::describe::describe_members<ActionResult, boost::describe::mod_public>>(
      [&](auto d) {
        const auto& m = this->*d.pointer;
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ActionStatus>) {
          o.emplace(d.name, word(m));
        } else if constexpr (std::is_same_v<M, json::object>) {
          for (const auto& kv : m) o.emplace(kv.key(), kv.value());
        } else {
          if (m) o.emplace(d.name, *m);
        }
      });
  return o;
}

std::optional<ActionResult> ActionResult::from_json(const json::object& o) {
  auto st = o.find("status");
  if (st == o.end() || !st->value().is_string()) return std::nullopt;
  const auto status = from_word<ActionStatus>(std::string_view(st->value().get_string()));
  if (!status) return std::nullopt;
  ActionResult r;
  r.status = *status;
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    if (key == "status") continue;
    bool taken = false;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<ActionResult, boost::describe::mod_public>>([&](auto d) {
      using M = std::decay_t<decltype(r.*d.pointer)>;
      if constexpr (!std::is_same_v<M, ActionStatus> && !std::is_same_v<M, json::object>) {
        if (!taken && key == d.name) taken = read_member(kv.value(), r.*d.pointer);
      }
    });
    if (!taken) r.extras.emplace(key, kv.value());
  }
  return r;
}

bool operator==(const ActionResult& a, const ActionResult& b) {
  return a.status == b.status && a.detail == b.detail && a.undo_hint == b.undo_hint &&
         a.command == b.command && a.returncode == b.returncode && a.log_id == b.log_id &&
         a.extras == b.extras;
}

}  // namespace vexmoor::terminal
