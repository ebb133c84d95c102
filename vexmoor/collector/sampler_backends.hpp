// The Sampler's two ways of reading the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/collector/disk_io.hpp"

namespace vexmoor::collector {

// Seconds on the monotonic clock, for rates between ticks.
double mono_now();

// The disk rates since `prev` from cumulative counters into `s` (at s.ts),
// and the new previous reading.
void apply_disk_counters(Sample& s, std::optional<DiskPrev>& prev, std::uint64_t read_bytes,
                         std::uint64_t write_bytes, std::uint64_t busy_ms);

class SamplerBackend {
 public:
  virtual ~SamplerBackend() = default;
  virtual Sample take() = 0;
  virtual std::string_view source() const = 0;
};

// Over the kernel's statistics texts (sampler.cpp); throws
// std::runtime_error where there are none.
std::unique_ptr<SamplerBackend> kernel_text_backend();
// Over the system counters (counter_sampler.cpp); throws std::runtime_error
// where there are none.
std::unique_ptr<SamplerBackend> counter_backend();

}  // namespace vexmoor::collector
