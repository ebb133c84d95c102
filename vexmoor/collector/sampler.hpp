// The collector built directly on operating-system statistics.
#pragma once

#include <memory>
#include <string_view>

#include "vexmoor/collector/port.hpp"

namespace vexmoor::collector {

inline constexpr std::size_t _TOP_N = 12;

// How a Sampler reads the machine (sampler_backends.hpp).
class SamplerBackend;

// The system's own statistics: the kernel's texts where it keeps them
// (Linux), else the system counters (Windows).
class Sampler : public Collector {
 public:
  // Takes one CPU reading so that the first take() covers the time since.
  // Throws std::runtime_error, naming each reason, when neither source can
  // be read here.
  Sampler();
  ~Sampler() override;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Sample take() override;
  // What it reads ("kernel statistics" or "system counters"), for the log.
  std::string_view source() const;

 private:
  std::unique_ptr<SamplerBackend> impl_;
};

}  // namespace vexmoor::collector
