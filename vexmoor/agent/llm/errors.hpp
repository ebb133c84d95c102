// Failures of a model run that callers tell apart.
#pragma once

#include <stdexcept>
#include <string>

namespace vexmoor::agent {

// A model server's HTTP failure, with its status (402 reads as out of
// credits, 500/502/503/504 as billing down).
class ModelHttpError : public std::runtime_error {
 public:
  ModelHttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace vexmoor::agent
