#include "vexmoor/actions/registry.hpp"

#include <cstdlib>

#include "vexmoor/platform/words.hpp"

namespace vexmoor::actions {

namespace {

struct Rule {
  std::string_view id;
  Risk risk;
  bool needs_admin;
  bool needs_pid;
};

constexpr std::array<Rule, REGISTRY_SIZE> RULES{{
    {"set_priority", Risk::soft, false, true},
    {"empty_recycle_bin", Risk::soft, false, false},
    {"clear_temp", Risk::soft, false, false},
    {"pause_wsearch", Risk::soft, true, false},
    {"quit_process", Risk::quit, false, true},
    {"pause_windows_update", Risk::deep, true, false},
    {"stop_service", Risk::deep, true, false},
    {"disable_startup", Risk::deep, false, false},
    {"set_power_plan", Risk::deep, false, false},
    {"run_command", Risk::deep, false, false},
}};

std::array<ActionDef, REGISTRY_SIZE> build() {
  std::array<ActionDef, REGISTRY_SIZE> out;
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    const Rule& r = RULES[i];
    const platform::ActionWords* w = platform::action_words(r.id);
    // A table without a fix's words is a build mistake the registry test names.
    if (!w) std::abort();
    out[i] = ActionDef{r.id, r.risk, r.needs_admin, r.needs_pid,
                       w->title, w->undo_hint, w->description};
  }
  return out;
}

}  // namespace

const std::array<ActionDef, REGISTRY_SIZE>& registry() {
  static const std::array<ActionDef, REGISTRY_SIZE> defs = build();
  return defs;
}

const ActionDef* get_action(std::string_view action_id) {
  for (const ActionDef& d : registry())
    if (d.id == action_id) return &d;
  return nullptr;
}

json::array public_registry() {
  json::array out;
  out.reserve(REGISTRY_SIZE);
  for (const ActionDef& d : registry()) {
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
