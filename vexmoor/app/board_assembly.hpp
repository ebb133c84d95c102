// Wires the board into the application: the API's routes on the routers and
// the runtime's lifespan steps.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "vexmoor/api/api.hpp"
#include "vexmoor/app/app.hpp"

namespace vexmoor::app {

// The context over the application state (read at each request).
api::ApiContext context_of(AppState& state);

// Installs the guard on `router` and every route on `router` and
// `live_router`, reaching the state of `board.state`.
void mount_board(BoardApp& board);

// What the board's lifespan builds the runtime with (tests replace parts).
struct BoardOptions {
  std::shared_ptr<collector::Collector> collector;  // none: default_collector()
  std::function<bool()> session_locked;            // none: workstation_is_locked
  std::optional<double> live_send_timeout_s;
};

// The board's lifespan steps. Start: open the boot database in the data
// folder, create the one Runtime on it with the data folder, publish both on
// the state (`store`, `runtime`) with the cards' desktop notifications
// (`card_notices`, opening the window through `open_card`), start the
// runtime. Stop: stop the runtime
// and wait for its sampling loop, close its current database and, when that
// is a user's, the boot database too (errors ignored), then let the runtime
// go while the loop still runs.
Lifespan board_lifespan(BoardOptions options = {});

}  // namespace vexmoor::app
