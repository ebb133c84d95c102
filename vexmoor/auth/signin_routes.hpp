// The routes of the desktop Google sign-in hand-off, open to sign-in: its
// start (POST /api/auth/desktop-google/begin), the token slot (POST and GET
// /api/auth/desktop-google, each with the hand-off's secret) and the two
// pages (/auth/google-desktop, /auth/restore).
#pragma once

#include <functional>

#include "vexmoor/auth/google_handoff.hpp"
#include "vexmoor/net/router.hpp"

namespace vexmoor::auth {

// `web_config` is read at every request of the hand-off page (empty: the
// process's configuration).
void add_signin_routes(server::Router& live, GoogleHandoff& handoff,
                       std::function<FirebaseWebConfig()> web_config = {});

}  // namespace vexmoor::auth
