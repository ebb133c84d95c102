// The listen file another start of the board reads to find and focus a
// running one: any content either reads as a loopback host with a valid port,
// a trimmed, non-blank token and key and a pid that is none (0) or positive,
// or not at all.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/app/listen.hpp"

using namespace vexmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_scratch(listen::LISTEN_NAME, text);
  auto info = listen::read_listen_file(fuzz::scratch_dir());
  if (!info) return 0;
  VX_FUZZ_EXPECT(info->host == "127.0.0.1" || info->host == "::1" || info->host == "localhost");
  VX_FUZZ_EXPECT(info->port >= 1 && info->port <= 65535);
  for (const auto* text : {&info->focus_token, &info->access_key}) {
    if (!*text) continue;
    const std::string& t = **text;
    VX_FUZZ_EXPECT(!t.empty());
    VX_FUZZ_EXPECT(t.front() != ' ' && t.back() != ' ' && t.front() != '\t' && t.back() != '\n');
  }
  VX_FUZZ_EXPECT(info->pid >= 0);
  return 0;
}
