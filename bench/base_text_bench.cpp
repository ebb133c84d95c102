// The shared base helpers on the board's hot paths: lower-casing process
// names and chat text (ICU), and reading stored JSON with exact reals
// against Boost.JSON's own parser on the same documents.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/base/text.hpp"

namespace {

using namespace vexmoor;

// Measures lower-casing, trimming and JSON parsing on inputs built before the timed loops start.
// The two parser benchmarks get their text from the same generator, so their byte rates can be
// compared directly.
void BM_lower_ascii_names(benchmark::State& state) {
  const std::string names = "SearchIndexer.exe MsMpEng.exe chrome.exe Code.exe cc1plus ";
  for (auto _ : state) benchmark::DoNotOptimize(text::lower(names));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_lower_ascii_names);

void BM_lower_unicode_chat(benchmark::State& state) {
  std::string chat;
  // Appends whole phrases, so the text ends at or past the requested size and no UTF-8 character
  // is cut in half.
  while (chat.size() < static_cast<std::size_t>(state.range(0)))
    chat += "ΟΔΟΣ Привет ÉCOLE İSTANBUL why is SearchIndexer so slow? ";
  for (auto _ : state) benchmark::DoNotOptimize(text::lower(chat));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_lower_unicode_chat)->Arg(256)->Arg(64 << 10);

void BM_trim_unicode(benchmark::State& state) {
  // Both ends mix multi-byte UTF-8 sequences with ASCII whitespace, so a trim that knew only ASCII
  // would stop at the first escape.
  const std::string s = "\xc2\xa0\xe3\x80\x80  a message with spaces around it \t\n\xe2\x80\xa8";
  for (auto _ : state) benchmark::DoNotOptimize(text::trim(s));
}
BENCHMARK(BM_trim_unicode);

// A stored list of 60 minute rollups: mostly reals.
std::string rollups_json() {
  json::array a;
  for (int i = 0; i < 60; ++i) {
    // The divisions give reals with long decimal forms, which cost more to read exactly than short
    // ones: i = 1 makes the second value 12.5 + 1 / 7.0, about 12.642857.
    RollupMinute m{1.7e9 + i * 60.0, 12.5 + i / 7.0, 40.1, 6.1e9, 55.3, 1e5 / 3, 2e5 / 7, 3.3, {}};
    for (int p = 0; p < 5; ++p) m.top.push_back(TopProcess{p, "proc", 5.0 + p / 3.0, 1 << 20});
    a.push_back(to_json(m));
  }
  return dump_json(a);
}

void BM_parse_json_exact(benchmark::State& state) {
  const std::string text = rollups_json();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_parse_json_exact);

void BM_parse_json_boost(benchmark::State& state) {
  const std::string text = rollups_json();
  for (auto _ : state) {
    // This overload reports a parse error through ec instead of throwing.
    boost::system::error_code ec;
    benchmark::DoNotOptimize(json::parse(text, ec));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_parse_json_boost);

}  // namespace

BENCHMARK_MAIN();
