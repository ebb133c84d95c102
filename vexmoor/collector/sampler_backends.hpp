// The Sampler's two ways of reading the machine.
#pragma once

#include <memory>
#include <string_view>

#include "vexmoor/base/sample_records.hpp"

namespace vexmoor::collector {

// Seconds on the monotonic clock, for rates between ticks.
double mono_now();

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
