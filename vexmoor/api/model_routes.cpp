#include "vexmoor/api/model_routes.hpp"

#include "vexmoor/runtime/model_setup.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor {

void register_model_routes(server::Router& api, std::function<Runtime&()> runtime) {
  api.get("/api/model", [runtime](server::Request&) {
    Runtime& rt = runtime();
    return server::Response::json(rt.models().view(rt.store()));
  });

  api.put<ModelIn>("/api/model", [runtime](server::Request&, ModelIn in) {
    Runtime& rt = runtime();
    json::object out;
    try {
      out = rt.models().put(rt.store(), in);
    } catch (const ModelChoiceError& e) {
      throw server::HttpError(422, e.what());
    }
    // The board says whether there is a model: pages follow at once.
    rt.broadcast(json::object{{"type", "board"}, {"board", to_json(rt.health_board())}});
    return server::Response::json(out);
  });

  api.post("/api/model/test", [runtime](server::Request&) {
    Runtime& rt = runtime();
    ModelTest t = rt.models().test(rt.store(), rt.identity().id_token);
    return server::Response::json(model_test_json(t));
  });

  api.get("/api/model/servers", [runtime](server::Request&) {
    return server::Response::json(runtime().models().servers());
  });
}

}  // namespace vexmoor
