// Reading the JSON that a streaming model has written so far.
//
// `parse_partial_json` takes a prefix of a JSON document and returns the
// value that prefix already settles: open strings, arrays and objects are
// closed where the text stops; a member whose key or value is still being
// written is left out, as is a trailing number or literal (it may still
// grow: "1" may become "12", "t" "true"); a string stops before an
// unfinished escape. Whatever it returns is consistent with every longer
// prefix: strings only grow at their end, arrays and objects only gain
// members at their end, scalars never change.
//
//   parse_partial_json(R"({"reply":"Chrome is us)")  // {"reply":"Chrome is us"}
//   parse_partial_json(R"({"reply":"x","exe)")       // {"reply":"x"}
//   parse_partial_json(R"([1, 2)")                   // [1]
//   parse_partial_json("")                           // nullopt
//
// Text that cannot be the start of a JSON document gives nullopt. A repeated
// key keeps its first value.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json.hpp>

namespace vexmoor::agent::llm {

std::optional<boost::json::value> parse_partial_json(std::string_view text);

// A finished document read as its prefixes were (a repeated key keeps its
// first value), so that a streamed value ends as its last prefix showed it;
// nullopt, with `error` set, when `text` is not exactly one JSON document.
std::optional<boost::json::value> parse_complete_json(std::string_view text,
                                                      boost::system::error_code* error = nullptr);

}  // namespace vexmoor::agent::llm
