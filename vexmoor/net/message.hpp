// The parsed message behind a Request (server sources only: pulls in Beast).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vexmoor/net/request.hpp"

namespace vexmoor::server {

struct Request::Message {
  http::request<http::string_body> m;
};

}  // namespace vexmoor::server
