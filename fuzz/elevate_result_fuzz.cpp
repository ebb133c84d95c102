// The result file the elevated helper child writes, as the board reads it
// back: any content yields nothing (still empty) or an action result that
// writes out and reads back as itself, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/terminal/elevate.hpp"

using namespace vexmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = fuzz::write_scratch("result.json", text);
  auto result = terminal::read_result_json(path, {.attempts = 1, .delay = 0.0});
  if (!result) return 0;
  VX_FUZZ_EXPECT(!result->status_word().empty());
  auto again = terminal::ActionResult::from_json(result->to_json());
  VX_FUZZ_EXPECT(again.has_value());
  VX_FUZZ_EXPECT(*again == *result);
  return 0;
}
