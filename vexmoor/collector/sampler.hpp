// The collector built directly on operating-system statistics.
#pragma once

#include <memory>

#include "vexmoor/collector/port.hpp"

namespace vexmoor::collector {

inline constexpr std::size_t _TOP_N = 12;

class Sampler : public Collector {
 public:
  // Takes one CPU reading so that the first take() covers the time since.
  Sampler();
  ~Sampler() override;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Sample take() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::collector
