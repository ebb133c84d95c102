// The job the elevated helper child reads (as root): any text is a job whose
// parts all came from it, or a refusal of the helper's own kinds; never a
// crash or another failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/app/helper_job.hpp"
#include "vexmoor/terminal/elevate.hpp"

using namespace vexmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    app::HelperJob job = app::parse_job(text);
    VX_FUZZ_EXPECT(!job.args.contains("elevated"));
    // The job written out plainly reads back as the same job.
    boost::json::array pids;
    for (auto pid : job.protected_pids) pids.push_back(pid);
    boost::json::object plain{{"action_id", job.action_id}, {"args", job.args},
                              {"protected_pids", pids}};
    app::HelperJob again = app::parse_job(boost::json::serialize(plain));
    VX_FUZZ_EXPECT(again.action_id == job.action_id);
    VX_FUZZ_EXPECT(again.args == job.args);
    VX_FUZZ_EXPECT(again.protected_pids == job.protected_pids);
  } catch (const terminal::KindedError& e) {
    const std::string kind = terminal::kind_of(e);
    VX_FUZZ_EXPECT(kind == "JSONDecodeError" || kind == "ValueError");
  }
  return 0;
}
