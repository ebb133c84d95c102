// One call to the maker's cloud service as the signed-in user, shared by the
// billing backend (CloudBilling) and the activity mirror (CloudActivityClient):
// each keeps its own errors and reads the answer with `cloud_body`.
#pragma once

#include <optional>
#include <string>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::billing {

// The base address with its trailing slashes dropped.
std::string cloud_base(std::string url);

// `method` on `url` with `id_token` as the bearer and `body` (when given) as
// JSON, on a fresh connection (nothing of one user's exchange is reused),
// redirects not followed (a 3xx carries no answer). Throws what http::send
// throws when no answer comes.
http::Response cloud_call(const std::string& method, const std::string& url,
                          const std::string& id_token, const std::optional<json::object>& body,
                          double timeout_s);

// An answer's body as an object: {} when it is empty or JSON of another
// kind; nullopt when it is not JSON.
std::optional<json::object> cloud_body(const std::string& body);

}  // namespace vexmoor::billing
