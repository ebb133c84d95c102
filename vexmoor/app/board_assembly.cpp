/*
 * Connects the runtime to the HTTP application. `context_of` lets the API look up the AppState at
 * each request, `mount_board` puts the guard and the routes on the routers, and `board_lifespan`
 * creates the runtime at start and releases it at stop. Routes can therefore be mounted before a
 * runtime exists; until start publishes one, the context yields null.
 */
#include "vexmoor/app/board_assembly.hpp"

#include "vexmoor/app/card_notices.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/net/server.hpp"
#include "vexmoor/store/store.hpp"

namespace vexmoor::app {

namespace fs = std::filesystem;

api::ApiContext context_of(AppState& state) {
  api::ApiContext ctx;
  ctx.runtime = [&state] { return state.runtime.get(); };
  ctx.focus_token = [&state] { return config::trim(state.expected_focus_token); };
  ctx.show_window = [&state] { return state.show_window; };
  return ctx;
}

void mount_board(BoardApp& board) {
  api::ApiContext ctx = context_of(board.state);
  api::install_guard(board.router, ctx);
  api::add_api_routes(board.router, ctx);
  api::add_live_routes(board.live_router, ctx);
}

Lifespan board_lifespan(BoardOptions options) {
  Lifespan l;
  l.start_board = [options](server::Server& srv,
                            AppState& st) -> asio::awaitable<void> {
    const config::Config& cfg = config::current();
    fs::path dir = st.data_dir.empty() ? cfg.DATA_DIR : st.data_dir;
    // Another data folder, such as a test's, gets its own `boot.db` and leaves the configured
    // database alone.
    fs::path boot_path = dir == cfg.DATA_DIR ? cfg.BOOT_DB_PATH : dir / "boot.db";
    auto boot = std::make_shared<Store>(boot_path);
    RuntimeOptions o;
    o.collector = options.collector;
    o.data_dir = dir;
    o.session_locked = options.session_locked;
    if (options.live_send_timeout_s) o.live_send_timeout_s = *options.live_send_timeout_s;
    // `open_card` is looked up at each use, so a window attached after the start is still found.
    auto notices = std::make_shared<CardNotices>(
        srv.workers().get_executor(), [&st] { return st.open_card; });
    o.card_opened = [notices](const UserScope& who, const Incident& card) {
      notices->card_opened(who, card);
    };
    st.card_notices = notices;
    auto rt = std::make_shared<Runtime>(srv.loop(), srv.workers().get_executor(), boot,
                                        std::move(o));
    st.store = boot;
    st.runtime = rt;
    // Runs after the state is filled, so work it sets going finds the store and the runtime there.
    rt->start();
    co_return;
  };
  l.stop_board = [](server::Server&, AppState& st) -> asio::awaitable<void> {
    std::shared_ptr<Runtime> rt = st.runtime;
    // A start that failed before publishing the runtime leaves nothing to stop.
    if (!rt) co_return;
    co_await rt->stop();
    std::shared_ptr<Store> current = rt->store();
    // At the end nothing is left to do about a file that did not close:
    // SQLite keeps what was committed.
    try {
      current->close();
    } catch (...) {
      observability::get_logger("app").dropped("could not close " + current->path().string());
    }
    // Without a user's store both pointers name the same object, which was closed above.
    if (current != rt->users().boot_store()) {
      try {
        rt->users().boot_store()->close();
      } catch (...) {
        observability::get_logger("app").dropped("could not close " +
                                                 rt->users().boot_store()->path().string());
      }
    }
    // The runtime's timers belong to the loop: it goes while the loop lives.
    st.runtime.reset();
    // The local copy must go too, or the runtime would live on until this coroutine ends.
    rt.reset();
    st.card_notices.reset();
  };
  return l;
}

}  // namespace vexmoor::app
