#include "vexmoor/actions/registry.hpp"

namespace vexmoor::actions {

const ActionDef* get_action(std::string_view action_id) {
  for (const ActionDef& d : REGISTRY)
    if (d.id == action_id) return &d;
  return nullptr;
}

json::array public_registry() {
  json::array out;
  out.reserve(REGISTRY.size());
  for (const ActionDef& d : REGISTRY) {
    json::object o;
    o["id"] = d.id;
    o["title"] = d.title;
    o["risk"] = word(d.risk);
    o["undo_hint"] = d.undo_hint;
    o["needs_admin"] = d.needs_admin;
    o["description"] = d.description;
    out.push_back(std::move(o));
  }
  return out;
}

Risk action_risk(const ProposedAction& item) {
  const ActionDef* d = get_action(item.action_id);
  return d ? d->risk : Risk::deep;
}

}  // namespace vexmoor::actions
