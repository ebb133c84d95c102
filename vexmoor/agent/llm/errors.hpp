// Failures of a model run that callers tell apart.
#pragma once

#include <stdexcept>
#include <string>

namespace vexmoor::agent {

// A model server's HTTP failure, with its status. Behind the cloud's proxy
// the status is the billing's answer too (402 reads as out of credits,
// 500/502/503/504 as billing down).
class ModelHttpError : public std::runtime_error {
 public:
  ModelHttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A failure status from a model server the board calls itself (OpenRouter,
// a server of the user's own): no billing service stands in front of it, so
// it is never read as a billing failure.
class ModelServerError : public ModelHttpError {
 public:
  using ModelHttpError::ModelHttpError;
};

// The failure a status (or an error object's code) stands for: ModelServerError
// from a server called directly, else ModelHttpError.
[[noreturn]] inline void throw_model_failure(int status, const std::string& message, bool direct) {
  if (direct) throw ModelServerError(status, message);
  throw ModelHttpError(status, message);
}

}  // namespace vexmoor::agent

namespace vexmoor::agent::llm {

// No usable answer came over the wire: refused connection, time-out, reset,
// an answer over the size cap, a stream that ended early.
class ModelTransportError : public std::runtime_error {
 public:
  ModelTransportError(const std::string& message, bool timed_out = false)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// A successful status whose body is not a chat-completions answer (not
// JSON, not an object). The agent loop asks again, within the output budget.
class BadModelAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run that ended without an output: a retry budget or the round cap spent,
// or malformed answers past the output budget.
class AgentRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by a tool or an output validator: the message goes back to the
// model, which tries again (counted against the budget that applies).
class ModelRetry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by a tool: the call ends as failed and the model reads the message
// as its outcome, without being asked to repeat the call.
class ToolFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vexmoor::agent::llm
