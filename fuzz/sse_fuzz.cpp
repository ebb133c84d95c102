// The model's event stream: the first byte sets the size limit, the second
// the size of the pieces the rest arrives in. Read whole or in pieces, the
// stream gives the same events and fails the same way, and no event holds a
// line over the limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/agent/llm/sse.hpp"

using namespace vexmoor::agent::llm;

namespace {

struct Read {
  std::vector<SseEvent> events;
  bool over_limit = false;
};

Read read(std::string_view stream, std::size_t limit, std::size_t piece) {
  SseParser p(limit);
  Read r;
  try {
    for (std::size_t i = 0; i < stream.size(); i += piece)
      p.feed(stream.substr(i, piece), [&](SseEvent&& e) { r.events.push_back(std::move(e)); });
  } catch (const std::length_error&) {
    r.over_limit = true;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0];
  const std::size_t piece = 1 + data[1] % 16;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Read whole = read(stream, limit, stream.size() + 1);
  const Read pieces = read(stream, limit, piece);
  VX_FUZZ_EXPECT(whole.over_limit == pieces.over_limit);
  VX_FUZZ_EXPECT(whole.events.size() == pieces.events.size());
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    const SseEvent& a = whole.events[i];
    const SseEvent& b = pieces.events[i];
    VX_FUZZ_EXPECT(a.event == b.event && a.data == b.data && a.id == b.id);
    // Every field came from lines the limit bounds ("message" is the name
    // of an unnamed event).
    VX_FUZZ_EXPECT(a.data.size() <= limit && a.id.size() <= limit);
    VX_FUZZ_EXPECT(a.event.size() <= limit || a.event == "message");
  }
  return 0;
}
