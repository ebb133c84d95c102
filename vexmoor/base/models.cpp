/*
 * Ranks colours by rising severity and tells the two open incident statuses from the rest.
 */
#include "vexmoor/base/models.hpp"

namespace vexmoor {

int color_rank(Color c) {
  switch (c) {
    case Color::green: return 0;
    case Color::yellow: return 1;
    case Color::red: return 2;
  }
  // Reached only by a value outside the enum, which then ranks as green.
  return 0;
}

bool is_open_status(IncidentStatus s) {
  return s == IncidentStatus::investigating || s == IncidentStatus::open;
}

}  // namespace vexmoor
