// Records read from outside JSON (API bodies, stored columns, model output):
// whatever a reader accepts must write out and read back to the same record,
// and any JSON text must write out as JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/base/models.hpp"

using namespace vexmoor;

namespace {

using Records = boost::mp11::mp_list<ProcessSnap, Sample, ProposedAction, Diagnosis, AgentOutput,
                                     ChatBlock, ChatMessage, AgentTrace, ErrorLesson,
                                     FailedAttempt, AgentSession, ChatThreadSummary, Incident,
                                     Rule, Mute, Settings, ActionLogRow, Gauges, HealthBoard>;

template <class T>
void round_trip(const json::value& v) {
  std::vector<FieldError> errors;
  auto first = try_from_json<T>(v, errors);
  if (!first) {
    VX_FUZZ_EXPECT(!errors.empty());
    return;
  }
  const std::string written = dump_json(to_json(*first));
  auto reread = parse_json(written);
  VX_FUZZ_EXPECT(reread.has_value());
  std::vector<FieldError> again_errors;
  auto second = try_from_json<T>(*reread, again_errors);
  VX_FUZZ_EXPECT(second.has_value());
  VX_FUZZ_EXPECT(dump_json(to_json(*second)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;

  // Any JSON value writes out as text that parses to an equal dump.
  const std::string dumped = dump_json(*parsed);
  auto back = parse_json(dumped);
  VX_FUZZ_EXPECT(back.has_value());
  VX_FUZZ_EXPECT(dump_json(*back) == dumped);

  boost::mp11::mp_for_each<Records>([&](auto r) { round_trip<decltype(r)>(*parsed); });
  return 0;
}
