#include "vexmoor/actions/consent.hpp"

#include "vexmoor/actions/deny.hpp"

namespace vexmoor::actions {

namespace {

// Rows for a deep decision: never unattended, otherwise only once confirmed.
Consent deep_verdict(const DecideArgs& a) {
  if (is_unattended(a.source)) return Consent::need_deep;
  return a.deep_confirmed ? Consent::ok : Consent::need_deep;
}

bool blank(const json::object& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string()) return true;
  return normalize_name(std::string_view(it->value().get_string())).empty();
}

}  // namespace

Consent decide(const ProposedAction& item, const DecideArgs& a) {
  const ActionDef* def = get_action(item.action_id);
  if (!def) return Consent::denied;
  if (def->id == "run_command" && blank(item.args, "command")) return Consent::denied;
  if (needs_security_confirm(def->id, process_name_from_args(item.args))) return deep_verdict(a);
  return decide_spec(*def, a);
}

Consent decide_spec(const ActionDef& spec, const DecideArgs& a) {
  if (spec.risk == Risk::deep) return deep_verdict(a);
  if (is_unattended(a.source)) {
    if (spec.risk == Risk::soft && a.settings.auto_fix_soft) return Consent::ok;
    if (spec.risk == Risk::quit && a.settings.auto_fix_full) return Consent::ok;
    return Consent::need_card;
  }
  switch (a.source) {
    case ActionSource::confirm:
    case ActionSource::card_fix: return Consent::ok;
    // A row's button names the process but shows no diagnosis: a lower
    // priority runs at once, a quit waits on its approval card.
    case ActionSource::process_table:
      return spec.risk == Risk::soft || a.deep_confirmed ? Consent::ok : Consent::need_deep;
    case ActionSource::chat: return a.chat_imperative ? Consent::ok : Consent::need_card;
    default: return Consent::need_card;
  }
}

}  // namespace vexmoor::actions
