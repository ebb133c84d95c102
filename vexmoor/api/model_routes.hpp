// The model routes: the signed-in user's model choice (GET and PUT
// /api/model), its test (POST /api/model/test) and the model servers found
// on this machine (GET /api/model/servers).
//
// All belong on the guarded router. Every handler blocks (the database, the
// key file, the probes and the test's two requests) and runs on a worker.
#pragma once

#include <functional>

#include "vexmoor/net/server.hpp"

namespace vexmoor {

class Runtime;

void register_model_routes(server::Router& router, std::function<Runtime&()> runtime);

}  // namespace vexmoor
