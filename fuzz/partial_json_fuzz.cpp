// The partial-JSON reader of streamed model answers. What a prefix reads as
// agrees with what every longer prefix reads as (strings only grow at their
// end, arrays and objects only gain members at their end, scalars never
// change); once a prefix cannot start a document no longer one can; and a
// finished document reads as its prefixes showed it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tests/support/json_growth.hpp"
#include "vexmoor/agent/llm/partial_json.hpp"
#include "vexmoor/base/json_read.hpp"

using namespace vexmoor;
using agent::llm::parse_complete_json;
using agent::llm::parse_partial_json;
using testing::grows_into;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every prefix of a short text; of a long one, some 300 spread over it.
  const std::size_t step = std::max<std::size_t>(1, size / 300);
  std::optional<json::value> previous;
  bool lost = false;
  for (std::size_t n = 0;; n = std::min(size, n + step)) {
    auto v = parse_partial_json(text.substr(0, n));
    if (v) {
      VX_FUZZ_EXPECT(!lost);
      if (previous) VX_FUZZ_EXPECT(grows_into(*previous, *v));
      previous = std::move(v);
    } else if (previous) {
      lost = true;
    }
    if (n == size) break;
  }

  auto strict = parse_json(text);
  auto complete = parse_complete_json(text);
  // The finished reading checks the text as strictly as the JSON parser.
  VX_FUZZ_EXPECT(strict.has_value() == complete.has_value());
  if (complete) {
    if (previous) VX_FUZZ_EXPECT(grows_into(*previous, *complete));
    // Written out (no repeated keys then), it reads back as itself, as the
    // JSON parser reads it (Boost writes an infinity as "Infinity", which no
    // JSON reader takes).
    const std::string again = json::serialize(*complete);
    if (again.find("Infinity") == std::string::npos) {
      VX_FUZZ_EXPECT(parse_complete_json(again) == complete);
      VX_FUZZ_EXPECT(parse_json(again) == complete);
    }
  }
  return 0;
}
