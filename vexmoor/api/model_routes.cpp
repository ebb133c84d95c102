/*
 * Adds four routes that each turn a request into a call on the runtime's model setup and answer
 * with its result as JSON. `runtime` is asked inside each handler, since it may refuse while the
 * board is starting. Three routes take the caller's own store from the request scope, so a choice
 * is read, saved and tested per user.
 */
#include "vexmoor/api/model_routes.hpp"

#include "vexmoor/api/api.hpp"
#include "vexmoor/runtime/model_setup.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor {

void register_model_routes(server::Router& api, std::function<Runtime&()> runtime) {
  // Each user's own choice, in their own database.
  using api::request_scope;

  api.get("/api/model", [runtime](server::Request& r) {
    Runtime& rt = runtime();
    return server::Response::json(rt.models().view(request_scope(r).store));
  });

  api.put<ModelIn>("/api/model", [runtime](server::Request& r, ModelIn in) {
    Runtime& rt = runtime();
    const UserScope& who = request_scope(r);
    json::object out;
    try {
      // Only a refused choice becomes a 422 with its own text. Any exception here leaves before
      // the broadcast below.
      out = rt.models().put(who.store, in);
    } catch (const ModelChoiceError& e) {
      throw server::HttpError(422, e.what());
    }
    // The board says whether there is a model: pages follow at once.
    rt.broadcast(who, json::object{{"type", "board"}, {"board", to_json(rt.health_board(who.store))}});
    return server::Response::json(out);
  });

  api.post("/api/model/test", [runtime](server::Request& r) {
    Runtime& rt = runtime();
    const UserScope& who = request_scope(r);
    ModelTest t = rt.models().test(who.store, who.identity.id_token);
    return server::Response::json(model_test_json(t));
  });

  api.get("/api/model/servers", [runtime](server::Request&) {
    return server::Response::json(runtime().models().servers());
  });
}

}  // namespace vexmoor
