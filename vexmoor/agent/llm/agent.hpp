// A small agent loop over OpenAI-compatible chat completions.
//
// A run sends the system instructions (the agent's, then each toolset's),
// the user prompt and the tools; it answers every tool call the model makes
// (parallel calls one after another, in the model's order, each as a "tool"
// message) and asks again, until the model calls the output tool
// `final_result` (its parameters are the JSON Schema of AgentOutput) or
// answers in plain text. The structured output goes through the output
// validator; text is returned as it is.
//
// Signals: a tool or the validator throws ModelRetry(message) to send the
// message back to the model and let it try again; a tool throws
// ToolFailed(message) to end that call as failed, the message being what the
// model reads. Anything else a tool throws ends the run.
//
// Budgets, per run: tool retries (bad arguments, unknown tool names, a
// tool's ModelRetry) are counted per toolset against its own budget or the
// agent's `tool_retries` (3), unknown names against the agent's; output
// retries (the validator's ModelRetry, output arguments that are not JSON or
// break the schema, an empty answer, a body that is not a chat answer, an
// answer without choices) against `output_retries` (2). A spent budget, or
// more than `max_rounds` requests, ends the run with AgentRunError. A round
// runs at most `max_calls_per_round` calls and a request carries the
// conversation within `history_budget`. HTTP
// failures end it with ModelHttpError or ModelTransportError, and whatever
// the model's hooks throw passes unchanged.
//
// Streamed runs ("stream": true, server-sent events) assemble tool-call
// argument deltas by index. While the output tool's arguments arrive, their
// incomplete JSON is read (parse_partial_json) and handed to `on_partial`
// as an AgentOutput, at most once per `debounce_s` (0.05 s) and once more
// with the last state when the answer ends. A plain-text final answer is
// handed over once, when it is known to be final (no tool call followed).
//
//   struct LookArgs {
//     std::int64_t pid = 0;
//     static constexpr std::array<std::string_view, 1> required_fields{"pid"};
//   };
//   BOOST_DESCRIBE_STRUCT(LookArgs, (), (pid))
//
//   llm::Toolset observe{"observe", "Read-only sensors.", {
//       llm::make_tool("get_snapshot", [](llm::RunContext& ctx) {
//         return snapshot_json(ctx.deps<InvestDeps>());
//       }),
//       llm::make_tool<LookArgs>("get_process_detail",
//           [](llm::RunContext& ctx, const LookArgs& a) -> asio::awaitable<std::string> {
//             co_return process_detail_json(ctx.deps<InvestDeps>(), a.pid);
//           }),
//   }};
//   llm::AgentOptions o;
//   o.instructions = instructions();
//   o.toolsets = {observe};
//   o.output_validator = [](llm::RunContext& ctx, AgentOutput& out) {
//     if (out.reply.empty()) throw llm::ModelRetry("Write a reply.");
//   };
//   llm::Agent agent(model, std::move(o));
//   llm::RunOptions r;
//   r.headers = {{"X-Turn-Id", turn}};
//   llm::RunResult res = co_await agent.run(prompt, deps, r);
//   if (auto* out = std::get_if<AgentOutput>(&res.output)) ...
//   log_event("model_run", res.stats.to_json());
//
// Threads: runs, tools and callbacks are on the caller's event loop; the
// agent is immutable after construction, so overlapping runs are fine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "vexmoor/agent/llm/chat_model.hpp"
#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/agent/llm/schema.hpp"
#include "vexmoor/base/models.hpp"

namespace vexmoor::agent::llm {

inline constexpr std::string_view OUTPUT_TOOL_NAME = "final_result";
inline constexpr std::string_view OUTPUT_TOOL_DESCRIPTION =
    "The final response which ends this conversation";

// What a run ends with: the structured answer or the model's plain text.
using Output = std::variant<AgentOutput, std::string>;

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
};

// What one run did, for its log event.
struct RunStats {
  std::string model;
  int rounds = 0;          // requests sent
  int tool_calls = 0;      // calls answered, the output tool's included
  int tool_retries = 0;
  int output_retries = 0;
  Usage usage;             // summed over the answers that reported it
  bool streamed = false;
  // {"model", "rounds", "tool_calls", "tool_retries", "output_retries",
  //  "prompt_tokens", "completion_tokens", "total_tokens", "streamed"}
  json::object to_json() const;
};

class RunContext {
 public:
  RunContext(const void* deps, std::type_index type, RunStats& stats)
      : deps_(deps), type_(type), stats_(&stats) {}

  // The run's dependencies, as passed to Agent::run. Throws
  // std::logic_error when D is not their type.
  template <class D>
  const D& deps() const {
    if (type_ != std::type_index(typeid(D)) || deps_ == nullptr)
      throw std::logic_error("run dependencies are of another type");
    return *static_cast<const D*>(deps_);
  }

  const RunStats& stats() const { return *stats_; }
  // The tool call being answered (empty outside a call).
  const std::string& tool_name() const { return tool_name_; }
  const std::string& tool_call_id() const { return tool_call_id_; }
  // Retries already spent from the budget this call counts against.
  int retries() const { return retries_; }

  // Set by the loop.
  void enter_call(std::string name, std::string id, int retries) {
    tool_name_ = std::move(name);
    tool_call_id_ = std::move(id);
    retries_ = retries;
  }

 private:
  const void* deps_;
  std::type_index type_;
  RunStats* stats_;
  std::string tool_name_;
  std::string tool_call_id_;
  int retries_ = 0;
};

// A tool takes its parsed arguments and returns the text the model reads.
using ToolFn = std::function<asio::awaitable<std::string>(RunContext&, const json::object& args)>;

struct Tool {
  std::string name;
  std::string description;  // omitted from the request when empty
  json::object parameters;  // JSON Schema of the arguments
  ToolFn invoke;            // receives arguments already checked against Args
};

namespace detail {

template <class F, class... A>
asio::awaitable<std::string> call_tool(F& fn, A&... a) {
  using R = std::invoke_result_t<F&, A&...>;
  if constexpr (std::is_same_v<R, asio::awaitable<std::string>>) {
    co_return co_await fn(a...);
  } else {
    static_assert(std::is_convertible_v<R, std::string>,
                  "a tool returns std::string or asio::awaitable<std::string>");
    co_return std::string(fn(a...));
  }
}

// The arguments as Args; a ModelRetry listing the problems when they do not
// fit.
template <class Args>
Args decode_args(const json::object& args) {
  std::vector<FieldError> errors;
  auto out = try_from_json<Args>(json::value(args), errors);
  if (!out) throw ModelRetry(ValidationError(std::move(errors)).what());
  return std::move(*out);
}

}  // namespace detail

// A tool whose parameters are the described record Args (see schema.hpp);
// `fn(RunContext&, const Args&)` returns std::string or
// asio::awaitable<std::string>. Arguments that break the schema go back to
// the model as a retry.
template <class Args, class F>
Tool make_tool(std::string name, F fn, std::string description = {}) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = json_schema<Args>();
  t.invoke = [fn = std::move(fn)](RunContext& ctx,
                                  const json::object& raw) mutable -> asio::awaitable<std::string> {
    Args args = detail::decode_args<Args>(raw);
    co_return co_await detail::call_tool(fn, ctx, args);
  };
  return t;
}

// A tool without parameters: `fn(RunContext&)`.
template <class F>
Tool make_tool(std::string name, F fn, std::string description = {}) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = json_schema<NoArgs>();
  t.invoke = [fn = std::move(fn)](RunContext& ctx,
                                  const json::object&) mutable -> asio::awaitable<std::string> {
    co_return co_await detail::call_tool(fn, ctx);
  };
  return t;
}

struct Toolset {
  std::string id;
  std::string instructions;  // appended to the system instructions when non-empty
  std::vector<Tool> tools;
  std::optional<int> max_retries;  // none: the agent's tool budget
};

// May change the output; throws ModelRetry to send it back.
using OutputValidator = std::function<void(RunContext&, AgentOutput&)>;

inline constexpr std::size_t MAX_CALLS_PER_ROUND = 16;
inline constexpr std::string_view TOO_MANY_CALLS = "too many calls in one round";
inline constexpr std::size_t HISTORY_BUDGET = 256 * 1024;

struct AgentOptions {
  std::string instructions;
  std::vector<Toolset> toolsets;
  int tool_retries = 3;
  int output_retries = 2;
  int max_rounds = 24;
  // Calls run per model round, in the model's order; the rest are answered
  // TOO_MANY_CALLS without running (0: no cap).
  std::size_t max_calls_per_round = MAX_CALLS_PER_ROUND;
  // Bytes of the conversation after the system message and the prompt that
  // a request carries: the most recent rounds that fit, the newest always
  // (0: all of it).
  std::size_t history_budget = HISTORY_BUDGET;
  OutputValidator output_validator;
  // When false, a plain-text answer is sent back asking for the output tool
  // (an output retry) instead of ending the run.
  bool allow_text_output = true;
  // When false, requests carry no tools at all (a model that cannot call
  // them): the answer is the model's text.
  bool send_tools = true;
};

struct RunOptions {
  http::Headers headers;  // added to every request of this run
  bool stream = false;
  // Streamed runs: the partial output (see above), on the loop.
  std::function<void(const Output&)> on_partial;
  double debounce_s = 0.05;
  // Kept up to date during the run, so it is there also when the run fails.
  RunStats* stats = nullptr;
};

struct RunResult {
  Output output;
  RunStats stats;
  json::array messages;  // the whole conversation, the last answer included
};

class Agent {
 public:
  // Throws std::invalid_argument for two tools of one name or a tool named
  // like the output tool.
  Agent(std::shared_ptr<ChatModel> model, AgentOptions options);

  template <class Deps>
  asio::awaitable<RunResult> run(std::string prompt, const Deps& deps,
                                 RunOptions options = {}) const {
    co_return co_await run_erased(std::move(prompt), &deps, std::type_index(typeid(Deps)),
                                  std::move(options));
  }

  asio::awaitable<RunResult> run_erased(std::string prompt, const void* deps,
                                        std::type_index deps_type, RunOptions options) const;

  // The system message's text: the instructions, then each toolset's.
  const std::string& system_text() const { return system_; }
  // The "tools" member of every request, the output tool last.
  const json::array& tool_definitions() const { return tools_json_; }
  // The request body for these messages (the model fills in its name).
  json::object request_body(const json::array& messages, bool stream) const;
  const ChatModel& model() const { return *model_; }
  const AgentOptions& options() const { return options_; }

  // Internal: a tool and the budget it counts against (-1: the agent's).
  struct Entry {
    const Tool* tool;
    int budget_index;
  };
  const Entry* find(std::string_view name) const;

 private:
  // One run's state and steps (agent.cpp).
  class Run;

  std::shared_ptr<ChatModel> model_;
  AgentOptions options_;
  std::string system_;
  json::array tools_json_;
  std::vector<std::pair<std::string, Entry>> index_;
  std::vector<int> budgets_;  // per toolset
};

// An AgentOutput from what a partial or loose JSON answer holds: members
// that do not fit are dropped instead of failing (a diagnosis whose
// required members have not arrived yet is left out). None for anything
// but an object.
std::optional<AgentOutput> lenient_agent_output(const json::value& v);

// Answers one parsed chat answer's first choice: the assistant message and
// its finish reason. Throws BadModelAnswer when there is no choice or no
// message.
struct Choice {
  json::object message;
  std::string finish_reason;
};
Choice first_choice(const json::object& answer);

}  // namespace vexmoor::agent::llm
