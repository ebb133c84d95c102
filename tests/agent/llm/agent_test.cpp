// The agent loop against the scripted model server on loopback.
#include "vexmoor/agent/llm/agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <vector>
#include <thread>

#include "support/fake_model_server.hpp"

namespace vexmoor::agent::llm {
namespace {

using testing::FakeModelServer;
using testing::ModelReply;
using testing::ScriptedCall;

// Drives the agent loop over real HTTP on loopback: a test queues scripted replies, one for each
// request it expects, builds an Agent on the Harness's model and tools, and runs it to its end.
// The test thread runs the io_context, while the ChatModel gets a thread pool for its work. Tools
// reach the test through Deps, whose vector logs the calls that ran and their order. A test then
// compares three views of the run: the RunResult or exception, that log, and the request bodies
// the server recorded. As the second request carries the answers to the first reply, retry and
// tool messages are checked there.
struct Deps {
  // Not owned: it points at the Harness's vector, which has to outlive the run. A tool appends to
  // it before it returns or throws, so the log also holds calls that failed.
  std::vector<std::string>* seen;
};

// Arguments shared by look and flaky. The default of 0 doesn't make pid optional: it is listed in
// required_fields, and a call without it is expected to come back as "pid: Field required".
struct LookArgs {
  std::int64_t pid = 0;
  std::optional<std::string> name;
  static constexpr std::array<std::string_view, 1> required_fields{"pid"};
};
// Reflection sees only the members listed here, so a field added to the struct has to be added to
// this list too.
BOOST_DESCRIBE_STRUCT(LookArgs, (), (pid, name))

class Harness {
 public:
  // Run by the test thread alone, hence the concurrency hint of 1.
  asio::io_context io{1};
  // Where the model's HTTP exchanges wait, so that a slow server doesn't hold up the io_context.
  asio::thread_pool pool{2};
  FakeModelServer server;

  // join() blocks until the pool's work has returned. The server is stopped before it, not after,
  // so that no worker is waited for while the server still holds its request open.
  ~Harness() {
    server.stop();
    pool.join();
  }

  // The model works on this Harness's pool, so it must not be used after the Harness is gone.
  // Tests declare the Agent after the Harness, which destroys the Agent first.
  std::shared_ptr<ChatModel> model(double timeout_s = 10.0,
                                   std::size_t cap = MAX_ANSWER_BYTES) {
    ChatModelOptions o;
    o.base_url = server.base_url();
    o.api_key = "test-key";
    o.model = "fake/model";
    o.timeout_s = timeout_s;
    o.max_answer_bytes = cap;
    return std::make_shared<ChatModel>(o, pool.get_executor());
  }

  // The tool set most tests start from. It is returned by value, so a test can change its copy
  // (round cap, validator, extra tools) before building the Agent.
  static AgentOptions options() {
    AgentOptions o;
    o.instructions = "You are a test.";
    // The nullopt leaves this toolset without a retry budget of its own; act below sets 2.
    Toolset observe{"observe", "Read the machine.", {}, std::nullopt};
    // Written as a coroutine, while the other tools are plain functions, so both forms of
    // make_tool are exercised.
    observe.tools.push_back(make_tool<LookArgs>(
        "look", [](RunContext& ctx, const LookArgs& a) -> asio::awaitable<std::string> {
          // A missing name is logged as "-", which tells it from a name that was sent: {"pid":1}
          // gives "look 1 -".
          ctx.deps<Deps>().seen->push_back("look " + std::to_string(a.pid) + " " +
                                           a.name.value_or("-"));
          co_return dump_json(json::object{{"pid", a.pid}, {"seen", true}});
        }));
    // Takes no arguments type, so its schema is that of NoArgs, and a call with an empty argument
    // string is accepted as well as "{}".
    observe.tools.push_back(make_tool("snapshot", [](RunContext& ctx) {
      ctx.deps<Deps>().seen->push_back("snapshot");
      return std::string(R"({"cpu":97.5})");
    }));
    Toolset act{"act", "Act on it.", {}, 2};
    // Logs the retry count before it throws, so the log shows what the loop passed on each
    // attempt.
    act.tools.push_back(make_tool<LookArgs>("flaky", [](RunContext& ctx, const LookArgs&) {
      ctx.deps<Deps>().seen->push_back("flaky " + std::to_string(ctx.retries()));
      throw ModelRetry("That pid is gone.");
      // Not reached, but it gives the lambda its return type: without it the type would be deduced
      // as void instead of std::string.
      return std::string();
    }));
    // The return type is spelled out because a body that only throws would be deduced as void.
    // ToolFailed is an answer for the model, unlike ModelRetry, which asks it to try again.
    act.tools.push_back(make_tool("denied", [](RunContext&) -> std::string {
      throw ToolFailed("Access is denied. Pick another.");
    }));
    // An ordinary exception, neither ModelRetry nor ToolFailed, so the loop doesn't turn it into a
    // message and the run ends with it.
    act.tools.push_back(make_tool("boom", [](RunContext&) -> std::string {
      throw std::runtime_error("tool blew up");
    }));
    o.toolsets = {std::move(observe), std::move(act)};
    return o;
  }

  // Runs one awaitable to its end on the calling thread and returns its value or rethrows its
  // exception. The completion handler writes to locals by reference, which holds because this
  // function doesn't return before io.run() does.
  template <class T>
  T run(asio::awaitable<T> aw) {
    // Keeps io.run() from returning early while the awaitable waits for the pool and the
    // io_context itself may have nothing queued. The handler resets it, otherwise run() would
    // never return.
    auto work = asio::make_work_guard(io);
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
      err = e;
      // On failure v is only a default-constructed T, so out stays empty; the rethrow below comes
      // before out is dereferenced.
      if (!e) out = std::move(v);
      work.reset();
    });
    // A context that has run out of work counts as stopped, and run() would then return at once.
    // The restart lets one Harness run more than once.
    io.restart();
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }

  // The prompt is fixed, and the history test looks for this exact text as message 1 of every
  // request.
  RunResult run_agent(const Agent& agent, RunOptions ro = {}) {
    return run(agent.run(std::string("What is wrong?"), deps, std::move(ro)));
  }

  // Declared before deps, which stores its address. The pointer refers to this very object, so a
  // Harness must not be copied or moved; its io_context already rules that out.
  std::vector<std::string> seen;
  Deps deps{&seen};
};

// Returns a reference into body, so the caller must keep the body alive; a temporary lasts only to
// the end of the full expression. The messages array must not be empty.
const json::object& last_message(const json::object& body) {
  return body.at("messages").as_array().back().as_object();
}

// A plain text output yields a marker instead of an exception, so a wrong kind of output shows up
// as a readable EXPECT_EQ mismatch.
std::string final_reply(const RunResult& r) {
  const auto* out = std::get_if<AgentOutput>(&r.output);
  return out ? out->reply : "<not structured>";
}

// Two rounds: the model calls look, gets its result, then calls the output tool. The first request
// shows how instructions, prompt and tools are laid out, the second how the exchange is played
// back.
TEST(AgentLoop, ToolRoundTripSendsResultsBackAndEndsWithTheOutput) {
  Harness h;
  h.server.push(ModelReply::calls({{"look", R"({"pid":42,"name":"chrome"})", "c1"}}).usage(100, 7));
  h.server.push(ModelReply::output(
                    R"({"reply":"Chrome is hot.","diagnosis":{"summary":"Chrome","root_cause":"tab","severity":"red"}})")
                    .usage(150, 20));
  Agent agent(h.model(), Harness::options());
  RunResult r = h.run_agent(agent);

  ASSERT_TRUE(std::holds_alternative<AgentOutput>(r.output));
  const auto& out = std::get<AgentOutput>(r.output);
  EXPECT_EQ(out.reply, "Chrome is hot.");
  ASSERT_TRUE(out.diagnosis.has_value());
  EXPECT_EQ(out.diagnosis->severity, Color::red);
  EXPECT_EQ(h.seen, std::vector<std::string>({"look 42 chrome"}));

  ASSERT_EQ(h.server.request_count(), 2u);
  json::object first = h.server.request_body(0);
  EXPECT_EQ(first.at("model"), "fake/model");
  const auto& msgs0 = first.at("messages").as_array();
  ASSERT_EQ(msgs0.size(), 2u);
  EXPECT_EQ(msgs0[0].at("role"), "system");
  // The agent's instructions come first, then those of each toolset in order, joined by blank
  // lines.
  EXPECT_EQ(msgs0[0].at("content"), "You are a test.\n\nRead the machine.\n\nAct on it.");
  EXPECT_EQ(msgs0[1].at("content"), "What is wrong?");
  // Tools in declaration order, the output tool last with AgentOutput's schema.
  const auto& tools = first.at("tools").as_array();
  // Two observe tools, three act tools and the output tool: 2 + 3 + 1 = 6.
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].at("function").at("name"), "look");
  EXPECT_EQ(tools[0].at("function").at("parameters"), json_schema<LookArgs>());
  EXPECT_EQ(tools[1].at("function").at("parameters"), json_schema<NoArgs>());
  EXPECT_EQ(tools[5].at("function").at("name"), "final_result");
  EXPECT_EQ(tools[5].at("function").at("parameters"), json_schema<AgentOutput>());
  auto auth = h.server.requests()[0].header("Authorization");
  EXPECT_EQ(auth.value_or(""), "Bearer test-key");

  json::object second = h.server.request_body(1);
  const auto& msgs1 = second.at("messages").as_array();
  // System, user, the assistant's call, and the tool's answer tied to it by the id c1.
  ASSERT_EQ(msgs1.size(), 4u);
  EXPECT_EQ(msgs1[2].at("role"), "assistant");
  EXPECT_EQ(msgs1[2].at("tool_calls").at(0).at("id"), "c1");
  // The arguments go back as the same string the model sent, not as a nested object.
  EXPECT_EQ(msgs1[2].at("tool_calls").at(0).at("function").at("arguments"),
            R"({"pid":42,"name":"chrome"})");
  EXPECT_EQ(msgs1[3].at("role"), "tool");
  EXPECT_EQ(msgs1[3].at("tool_call_id"), "c1");
  EXPECT_EQ(msgs1[3].at("content"), R"({"pid":42,"seen":true})");

  EXPECT_EQ(r.stats.model, "fake/model");
  EXPECT_EQ(r.stats.rounds, 2);
  // The output call counts as a tool call too: look plus final_result makes 2.
  EXPECT_EQ(r.stats.tool_calls, 2);
  // Usage is summed over the rounds: 100 + 150 = 250 prompt tokens and 7 + 20 = 27 completion
  // tokens, 277 together.
  EXPECT_EQ(r.stats.usage.prompt_tokens, 250);
  EXPECT_EQ(r.stats.usage.completion_tokens, 27);
  EXPECT_EQ(r.stats.usage.total_tokens, 277);
  EXPECT_EQ(r.stats.to_json().at("total_tokens"), 277);
}

// The same three calls must give the same log and the same second request whether the reply comes
// whole or in pieces. The é takes two bytes in UTF-8 and has to come through intact however the
// stream is cut.
TEST(AgentLoop, ParallelCallsAreAnsweredInOrderPlainAndStreamed) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    Harness h;
    ModelReply calls = ModelReply::calls({{"look", R"({"pid":1})", "a"},
                                          {"snapshot", "", "b"},
                                          {"look", R"({"pid":2,"name":"édit"})", "c"}});
    if (stream) calls.streamed(2).interleaved().write_size(5);
    h.server.push(calls);
    ModelReply done = ModelReply::output(R"({"reply":"ok"})");
    if (stream) done.streamed(1);
    h.server.push(done);
    Agent agent(h.model(), Harness::options());
    RunOptions ro;
    ro.stream = stream;
    RunResult r = h.run_agent(agent, ro);
    EXPECT_EQ(final_reply(r), "ok");
    EXPECT_EQ(h.seen, std::vector<std::string>({"look 1 -", "snapshot", "look 2 édit"}));
    const json::object body = h.server.request_body(1);
    const auto& msgs = body.at("messages").as_array();
    // System, user, one assistant message holding all three calls, then one tool message per call:
    // 1 + 1 + 1 + 3 = 6.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs[2].at("tool_calls").as_array().size(), 3u);
    EXPECT_EQ(msgs[2].at("tool_calls").at(2).at("function").at("arguments"),
              R"({"pid":2,"name":"édit"})");
    const char* ids[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(msgs[3 + i].at("role"), "tool");
      EXPECT_EQ(msgs[3 + i].at("tool_call_id"), ids[i]);
    }
    // Message 4 answers call b, the snapshot; a tool's string is sent as it is, without another
    // layer of JSON quoting.
    EXPECT_EQ(msgs[4].at("content"), R"({"cpu":97.5})");
    // Three scripted calls plus the output call of the second round.
    EXPECT_EQ(r.stats.tool_calls, 4);
    if (stream) {
      EXPECT_EQ(h.server.request_body(0).at("stream"), true);
    }
  }
}

// A validator can reject an output by throwing ModelRetry or change it in place. The empty reply
// is rejected and costs one output retry; the second is accepted with the validator's suffix on
// it.
TEST(AgentLoop, OutputValidatorRetrySendsItsMessageBack) {
  Harness h;
  h.server.push(ModelReply::output(R"({"reply":""})"));
  h.server.push(ModelReply::output(R"({"reply":"Now with words."})"));
  AgentOptions o = Harness::options();
  int validated = 0;
  // Captures locals by reference, so the run has to finish within this test, as run_agent ensures.
  o.output_validator = [&](RunContext& ctx, AgentOutput& out) {
    ++validated;
    EXPECT_EQ(ctx.deps<Deps>().seen, &h.seen);
    if (out.reply.empty()) throw ModelRetry("Chat reply is required.");
    out.reply += " (checked)";
  };
  Agent agent(h.model(), o);
  RunResult r = h.run_agent(agent);
  EXPECT_EQ(final_reply(r), "Now with words. (checked)");
  EXPECT_EQ(validated, 2);
  EXPECT_EQ(r.stats.output_retries, 1);
  const json::object body = h.server.request_body(1);
  const auto& retry = last_message(body);
  EXPECT_EQ(retry.at("role"), "tool");
  // The output was itself a tool call, so the rejection is sent as that call's answer. call_0 is
  // the id the scripted reply carries when none is given.
  EXPECT_EQ(retry.at("tool_call_id"), "call_0");
  EXPECT_EQ(retry.at("content"), "Chat reply is required.\n\nFix the errors and try again.");
}

// A budget of n allows n retries after the first attempt, so n + 1 requests are made: 3 for a
// budget of 2, and 4 for a budget of 3.
TEST(AgentLoop, SpentBudgetsEndTheRunWithAnError) {
  struct Case {
    const char* name;
    // A function rather than a reply, so that each push in the loop below gets a newly built one.
    std::function<ModelReply()> reply;
    std::size_t expected_requests;
    const char* message_part;
  };
  const Case cases[] = {
      // Output budget 2: three rejected answers.
      {"output", [] { return ModelReply::output(R"({"reply":7})"); }, 3, "output retries spent"},
      // The act toolset's own budget of 2.
      {"act toolset", [] { return ModelReply::calls({{"flaky", R"({"pid":5})"}}); }, 3,
       "tool retries spent (2) at flaky"},
      // Unknown names count against the agent's tool budget of 3.
      {"unknown tool", [] { return ModelReply::calls({{"nope", "{}"}}); }, 4,
       "tool retries spent (3) at nope"},
      // Bodies that are no chat answer count against the output budget.
      {"not json", [] { return ModelReply::raw("<html>busy</html>", 200, "text/html"); }, 3,
       "not JSON"},
      {"no choices", [] { return ModelReply::raw(R"({"choices":[]})"); }, 3, "no choices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Six replies are more than any case needs, so the request count shows where the agent
    // stopped, not where the script ran out.
    for (int i = 0; i < 6; ++i) h.server.push(c.reply());
    Agent agent(h.model(), Harness::options());
    try {
      h.run_agent(agent);
      // Records a failure without throwing, so the catch below can't swallow it.
      ADD_FAILURE() << "the run should have failed";
    } catch (const AgentRunError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(h.server.request_count(), c.expected_requests);
  }
  // The act toolset passes the retries spent so far to its tool.
  Harness h;
  // Attempts see 0, 1 and 2 retries spent; the third failure finds the budget of 2 used up and
  // ends the run.
  for (int i = 0; i < 3; ++i) h.server.push(ModelReply::calls({{"flaky", R"({"pid":5})"}}));
  Agent agent(h.model(), Harness::options());
  EXPECT_THROW(h.run_agent(agent), AgentRunError);
  EXPECT_EQ(h.seen, std::vector<std::string>({"flaky 0", "flaky 1", "flaky 2"}));
}

// Each case sends one bad reply and then a good one. The run must recover in exactly two requests,
// with the last message of the second telling the model what was wrong.
TEST(AgentLoop, BadCallsBecomeRetryMessagesThenTheRunGoesOn) {
  struct Case {
    const char* name;
    ModelReply reply;
    const char* retry_part;  // in the message the model gets back
    // False where the reply held no call to answer: the complaint then goes back as a user
    // message, since a tool message needs a call id.
    bool as_tool_message;
  };
  const Case cases[] = {
      {"unknown tool", ModelReply::calls({{"nope", "{}"}}),
       "Unknown tool name: 'nope'. Available tools: look, snapshot, flaky, denied, boom, "
       "final_result",
       true},
      {"arguments not json", ModelReply::calls({{"look", R"({"pid":)"}}), "not valid JSON",
       true},
      {"arguments not an object", ModelReply::calls({{"look", "[1]"}}), "must be a JSON object",
       true},
      {"arguments break the schema", ModelReply::calls({{"look", R"({"pid":"x"})"}}),
       "pid: Input should be a valid integer", true},
      {"required argument missing", ModelReply::calls({{"look", R"({"name":"a"})"}}),
       "pid: Field required", true},
      {"tool asks for a retry", ModelReply::calls({{"flaky", R"({"pid":1})"}}),
       "That pid is gone.\n\nFix the errors and try again.", true},
      {"output not json", ModelReply::output(R"({"reply":)"), "not valid JSON", true},
      {"output breaks the schema", ModelReply::output(R"({"diagnosis":{"summary":"x"}})"),
       "diagnosis.root_cause: Field required", true},
      {"empty answer", ModelReply::text("   "), "Please return a response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.push(c.reply);
    h.server.push(ModelReply::output(R"({"reply":"recovered"})"));
    Agent agent(h.model(), Harness::options());
    RunResult r = h.run_agent(agent);
    EXPECT_EQ(final_reply(r), "recovered");
    ASSERT_EQ(h.server.request_count(), 2u);
    const json::object body = h.server.request_body(1);
    const auto& back = last_message(body);
    EXPECT_EQ(back.at("role"), c.as_tool_message ? "tool" : "user");
    std::string content(back.at("content").as_string());
    EXPECT_NE(content.find(c.retry_part), std::string::npos) << content;
    // Whether the tool or the output counter rises depends on the case, so the sum is checked: one
    // bad reply costs one retry.
    EXPECT_EQ(r.stats.tool_retries + r.stats.output_retries, 1);
  }
}

// The tool's text reaches the model exactly as thrown, without the "Fix the errors and try again."
// line that a ModelRetry gets, and no retry is counted.
TEST(AgentLoop, ToolFailureIsTheCallsOutcomeAndNoRetry) {
  Harness h;
  h.server.push(ModelReply::calls({{"denied", "{}"}}));
  h.server.push(ModelReply::output(R"({"reply":"I tried."})"));
  Agent agent(h.model(), Harness::options());
  RunResult r = h.run_agent(agent);
  EXPECT_EQ(final_reply(r), "I tried.");
  EXPECT_EQ(last_message(h.server.request_body(1)).at("content"),
            "Access is denied. Pick another.");
  EXPECT_EQ(r.stats.tool_retries, 0);
}

// EXPECT_THROW checks only the type, so the message is compared inside.
TEST(AgentLoop, AToolThatThrowsEndsTheRunWithItsFailure) {
  Harness h;
  h.server.push(ModelReply::calls({{"boom", "{}"}}));
  Agent agent(h.model(), Harness::options());
  EXPECT_THROW(
      {
        try {
          h.run_agent(agent);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "tool blew up");
          // Without the rethrow EXPECT_THROW would see no exception and fail.
          throw;
        }
      },
      std::runtime_error);
}

// With the default options a text answer ends the run in one round, with a string in the result.
// When text is refused, the same answer leads to a second round that explains why.
TEST(AgentLoop, PlainTextAnswerIsTheOutputUnlessTextIsRefused) {
  {
    Harness h;
    h.server.push(ModelReply::text("Everything looks fine."));
    Agent agent(h.model(), Harness::options());
    RunResult r = h.run_agent(agent);
    ASSERT_TRUE(std::holds_alternative<std::string>(r.output));
    EXPECT_EQ(std::get<std::string>(r.output), "Everything looks fine.");
  }
  {
    Harness h;
    h.server.push(ModelReply::text("Everything looks fine."));
    h.server.push(ModelReply::output(R"({"reply":"Fine."})"));
    AgentOptions o = Harness::options();
    o.allow_text_output = false;
    Agent agent(h.model(), o);
    RunResult r = h.run_agent(agent);
    EXPECT_EQ(final_reply(r), "Fine.");
    EXPECT_NE(std::string(last_message(h.server.request_body(1)).at("content").as_string())
                  .find("Plain text responses are not permitted"),
              std::string::npos);
  }
}

// The look call stands before final_result in the same answer and still doesn't run: a valid
// output takes precedence over its position.
TEST(AgentLoop, ValidOutputEndsTheRunWithoutRunningTheOtherCallsOfThatAnswer) {
  Harness h;
  h.server.push(ModelReply::calls({{"look", R"({"pid":9})"}, {"final_result", R"({"reply":"done"})"}}));
  Agent agent(h.model(), Harness::options());
  RunResult r = h.run_agent(agent);
  EXPECT_EQ(final_reply(r), "done");
  EXPECT_TRUE(h.seen.empty());
  EXPECT_EQ(h.server.request_count(), 1u);
}

TEST(AgentLoop, RoundCapEndsAModelThatNeverFinishes) {
  Harness h;
  // Five replies against a cap of three, so the cap has to be what ends the run.
  for (int i = 0; i < 5; ++i) h.server.push(ModelReply::calls({{"snapshot", "{}"}}));
  AgentOptions o = Harness::options();
  o.max_rounds = 3;
  Agent agent(h.model(), o);
  RunStats stats;
  RunOptions ro;
  // The run writes its numbers through this pointer as well, which is the only way to read them
  // after an exception. The RunStats must outlive the run.
  ro.stats = &stats;
  EXPECT_THROW(h.run_agent(agent, ro), AgentRunError);
  EXPECT_EQ(h.server.request_count(), 3u);
  // The stats are there for the log also when the run failed.
  EXPECT_EQ(stats.rounds, 3);
  // One snapshot in each of three rounds; no output call was made to add to it.
  EXPECT_EQ(stats.tool_calls, 3);
}

// Builds n look calls with pids 0 to n - 1, each with about 220 bytes of arguments. 500 of them
// come to roughly 110 KB, more than the whole 64 KiB history budget used below.
std::vector<ScriptedCall> looks(int n) {
  std::vector<ScriptedCall> calls;
  for (int i = 0; i < n; ++i)
    calls.push_back({"look", "{\"pid\":" + std::to_string(i) + ",\"name\":\"" +
                                 std::string(200, 'x') + "\"}"});
  return calls;
}

// A model that answers hundreds of parallel calls a round: each round runs
// its first 16, answers the rest without running them, and the requests
// stay within the history budget however long the run goes on.
TEST(AgentLoop, CallsPerRoundAndTheHistoryAreBounded) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    Harness h;
    constexpr int ROUNDS = 10;
    for (int i = 0; i < ROUNDS; ++i) {
      ModelReply r = ModelReply::calls(looks(500));
      if (streamed) r.streamed();
      h.server.push(std::move(r));
    }
    h.server.push(ModelReply::output(R"({"reply":"done"})"));
    AgentOptions o = Harness::options();
    // Small enough that ten rounds of 500 calls can't all be kept, so old rounds have to be
    // dropped during the run.
    o.history_budget = 64 * 1024;
    Agent agent(h.model(), o);
    RunStats stats;
    RunOptions ro;
    ro.stats = &stats;
    ro.stream = streamed;
    RunResult r = h.run_agent(agent, ro);
    EXPECT_EQ(final_reply(r), "done");
    EXPECT_EQ(h.seen.size(), 16u * ROUNDS);
    EXPECT_EQ(h.seen.front(), "look 0 " + std::string(200, 'x'));
    EXPECT_EQ(h.seen[15], "look 15 " + std::string(200, 'x'));
    // Refused calls aren't counted: 16 in each of 10 rounds, plus the final output call, is 161.
    EXPECT_EQ(stats.tool_calls, 16 * ROUNDS + 1);
    ASSERT_EQ(h.server.request_count(), std::size_t{ROUNDS + 1});

    // The second request answers every call of the first round, in order:
    // 16 results, then "too many calls in one round" for the other 484,
    // whose arguments are not sent back.
    const json::object second_body = h.server.request_body(1);
    const json::array& second = second_body.at("messages").as_array();
    // System and prompt, one assistant message, and an answer for each of the 500 calls, run or
    // refused: 503 messages.
    ASSERT_EQ(second.size(), 2u + 1u + 500u);
    const json::array& calls = second[2].at("tool_calls").as_array();
    ASSERT_EQ(calls.size(), 500u);
    // Index 15 is the last call that ran and keeps its arguments; index 16 is the first refused
    // one and carries "{}" instead.
    EXPECT_NE(calls[15].at("function").at("arguments").as_string().find("xxx"),
              json::string::npos);
    EXPECT_EQ(calls[16].at("function").at("arguments"), "{}");
    std::size_t refused = 0;
    for (std::size_t i = 3; i < second.size(); ++i) {
      // The answers start at message 3, so message i belongs to call i - 3.
      EXPECT_EQ(second[i].at("tool_call_id"), calls[i - 3].at("id"));
      refused += second[i].at("content") == "too many calls in one round";
    }
    EXPECT_EQ(refused, 484u);

    // Every request keeps the system message and the prompt, starts its
    // history at a round (no answer without its call) and stays bounded.
    for (std::size_t i = 0; i < h.server.request_count(); ++i) {
      const std::string body = h.server.requests()[i].body;
      // The limit is 65536 + 122880 = 188416 bytes. It lies above the history budget because a
      // body holds more than the history, such as the tool schemas.
      EXPECT_LT(body.size(), 64u * 1024 + 120u * 1024) << "request " << i;
      const json::object body_json = h.server.request_body(i);
      const json::array& m = body_json.at("messages").as_array();
      ASSERT_GE(m.size(), 2u);
      EXPECT_EQ(m[0].at("role"), "system");
      EXPECT_EQ(m[1].at("content"), "What is wrong?");
      // If trimming cut inside a round, a tool message would come first here, answering a call
      // that is no longer in the request.
      if (m.size() > 2) EXPECT_EQ(m[2].at("role"), "assistant") << "request " << i;
    }
    // The last request holds the newest round, not the first one.
    const json::object last_body = h.server.request_body(ROUNDS);
    const json::array& last = last_body.at("messages").as_array();
    // Untrimmed, ten rounds would give 2 + 10 * 501 = 5012 messages; fewer means that whole rounds
    // were dropped.
    EXPECT_LT(last.size(), 2u + ROUNDS * 501u);
    EXPECT_EQ(last.back().at("tool_call_id"), calls.back().at("id"));
  }
}

// Covers how a failure is typed: ModelHttpError by default, ModelServerError for a direct server,
// or whatever the response hook throws. In each form the status stays readable.
TEST(AgentLoop, HttpFailuresCarryTheirStatusAndHooksChooseTheFailure) {
  for (int status : {402, 500, 503, 404}) {
    SCOPED_TRACE(status);
    Harness h;
    h.server.push(ModelReply::status(status, R"({"error":{"message":"Insufficient credits"}})"));
    Agent agent(h.model(), Harness::options());
    try {
      h.run_agent(agent);
      ADD_FAILURE() << "no failure";
    } catch (const ModelHttpError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_NE(std::string(e.what()).find("Insufficient credits"), std::string::npos);
    }
  }
  // An error object in a successful answer carries its code the same way.
  {
    Harness h;
    h.server.push(ModelReply::raw(R"({"error":{"code":402,"message":"Insufficient credits"}})"));
    Agent agent(h.model(), Harness::options());
    try {
      h.run_agent(agent);
      ADD_FAILURE() << "no failure";
    } catch (const ModelHttpError& e) {
      EXPECT_EQ(e.status(), 402);
      EXPECT_NE(std::string(e.what()).find("Insufficient credits"), std::string::npos);
    }
    // The error object isn't taken for a malformed answer, which would have been asked for again.
    EXPECT_EQ(h.server.request_count(), 1u);
  }
  // Streamed, a failure status is read the same way.
  {
    Harness h;
    h.server.push(ModelReply::status(402));
    Agent agent(h.model(), Harness::options());
    RunOptions ro;
    ro.stream = true;
    try {
      h.run_agent(agent, ro);
      ADD_FAILURE() << "no failure";
    } catch (const ModelHttpError& e) {
      EXPECT_EQ(e.status(), 402);
    }
  }
  // From a server called directly every failure is the server's own kind,
  // 402 included, whether a status, an error object or a streamed one.
  for (const auto& [name, reply, stream] :
       std::vector<std::tuple<std::string, ModelReply, bool>>{
           {"status", ModelReply::status(402), false},
           {"error object", ModelReply::raw(R"({"error":{"code":402,"message":"no credits"}})"), false},
           {"streamed error record",
            ModelReply::events({R"(data: {"error":{"code":402,"message":"no credits"}})"
                                "\n\n"}),
            true},
       }) {
    SCOPED_TRACE(name);
    Harness h;
    h.server.push(reply);
    ChatModelOptions o;
    o.base_url = h.server.base_url();
    o.model = "m";
    // This flag alone changes the kind of failure: the same 402 gave a ModelHttpError above and
    // must be a ModelServerError here.
    o.direct = true;
    Agent agent(std::make_shared<ChatModel>(o, h.pool.get_executor()), Harness::options());
    RunOptions ro;
    ro.stream = stream;
    try {
      h.run_agent(agent, ro);
      ADD_FAILURE() << "no failure";
    } catch (const ModelServerError& e) {
      EXPECT_EQ(e.status(), 402);
    }
  }
  // The response hook turns 402 into the caller's own failure; the request
  // hook and the run's headers reach the server.
  struct OutOfCreditsForTest : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Harness h;
  h.server.push(ModelReply::status(402));
  ChatModelOptions o;
  // The trailing slash must not show in the request: the target is still expected to be
  // /v1/chat/completions, without a double slash.
  o.base_url = h.server.base_url() + "/";
  o.api_key = "placeholder";
  o.model = "m";
  // h.run() runs the io_context on this thread, so comparing ids shows that the hooks run on the
  // loop and not on a pool worker. They can therefore touch the test's locals without a lock.
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<long> statuses;
  // Runs once the model's own headers are in place: the loop only replaces an existing
  // Authorization value and adds none.
  o.on_request = [&](http::Request& r) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    for (auto& [k, v] : r.headers)
      if (k == "Authorization") v = "Bearer id-token";
  };
  o.on_response = [&](long status, std::string_view) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    // Recorded before the throw, so the list also shows that the hook ran exactly once.
    statuses.push_back(status);
    if (status == 402) throw OutOfCreditsForTest("out of credits");
  };
  Agent agent(std::make_shared<ChatModel>(o, h.pool.get_executor()), Harness::options());
  RunOptions ro;
  ro.headers = {{"Idempotency-Key", "turn-1"}, {"X-Turn-Id", "turn-1"}};
  EXPECT_THROW(h.run_agent(agent, ro), OutOfCreditsForTest);
  EXPECT_EQ(statuses, std::vector<long>({402}));
  auto req = h.server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer id-token");
  EXPECT_EQ(req.header("Idempotency-Key").value_or(""), "turn-1");
  EXPECT_EQ(req.header("X-Turn-Id").value_or(""), "turn-1");
}

// A second coroutine ticks on the same io_context while the request hangs. If the model waited on
// the loop thread, the timer couldn't fire and ticks would stay near zero.
TEST(AgentLoop, HangingServerTimesOutWithoutBlockingTheLoop) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    Harness h;
    h.server.push(ModelReply::hang());
    Agent agent(h.model(/*timeout_s=*/1.0), Harness::options());
    int ticks = 0;
    bool finished = false;
    // The lambda itself is passed, not its result, so co_spawn keeps the closure alive for as long
    // as the coroutine uses its captures.
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(h.io);
          while (!finished) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
          }
        },
        asio::detached);
    RunOptions ro;
    ro.stream = stream;
    try {
      // This closure is called directly, so it must live as long as its coroutine. As a named
      // local it does, since h.run() returns only after the coroutine has ended.
      auto run = [&]() -> asio::awaitable<RunResult> {
        // Sets finished from a destructor, so it happens on an exception too, which is the
        // expected way out. Otherwise the ticker would loop forever and io.run() would never
        // return.
        struct Done {
          bool* f;
          ~Done() { *f = true; }
        } done{&finished};
        co_return co_await agent.run(std::string("hi"), h.deps, ro);
      };
      h.run(run());
      ADD_FAILURE() << "no failure";
    } catch (const ModelTransportError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // The loop kept turning while the request hung (about 50 ticks a
    // second; far fewer would mean it was blocked).
    EXPECT_GE(ticks, 10);
  }
}

TEST(AgentLoop, CancellingARunEndsItAtOnceAndFreesTheWorker) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    Harness h;
    h.server.push(ModelReply::hang());
    // A time-out far beyond the test: only the cancellation can end it.
    Agent agent(h.model(/*timeout_s=*/600.0), Harness::options());
    RunOptions ro;
    ro.stream = stream;
    // Has to outlive the spawned run, because the bound slot refers to it.
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool finished = false;
    // Spawned by hand instead of through h.run(), because the completion handler needs the
    // cancellation slot bound to it.
    asio::co_spawn(h.io, agent.run(std::string("hi"), h.deps, ro),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, RunResult) {
                                                  failure = e;
                                                  finished = true;
                                                }));
    // Cancel once the server holds the request.
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(h.io);
          // Polls every 10 ms. Cancelling earlier could end the run before the exchange had begun,
          // and the hung worker would not be tested.
          while (h.server.request_count() == 0) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
          }
          // Terminal is the type a coroutine started by co_spawn reacts to by default; a weaker
          // type would be filtered out.
          cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    h.io.restart();
    h.io.run();
    ASSERT_TRUE(finished);
    // Rethrowing a null exception_ptr is undefined, so the test stops here if the run ended
    // without an error.
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "ended by something else: " << e.what();
    }
    // The worker gave the hung exchange up (the pool joins in the
    // destructor; a worker still waiting would hold it for ten minutes).
  }
}

// While the output call streams in, on_partial gets growing versions of the answer at limited
// intervals. Each must be a prefix of the final reply and no shorter than the one before.
TEST(AgentLoop, StreamedOutputArrivesAsDebouncedPartials) {
  Harness h;
  const std::string reply =
      "Chrome is using most of the CPU because a tab is stuck in a loop. Lower its priority.";
  h.server.push(ModelReply::output(json::serialize(json::object{
                                       {"reply", reply},
                                       {"diagnosis", json::object{{"summary", "Chrome"},
                                                                  {"root_cause", "tab"}}}}))
                    .streamed(3)
                    .chunk_delay(std::chrono::milliseconds(4))
                    .usage(10, 5));
  Agent agent(h.model(), Harness::options());
  std::vector<std::pair<std::chrono::steady_clock::time_point, AgentOutput>> partials;
  RunOptions ro;
  ro.stream = true;
  ro.on_partial = [&](const Output& o) {
    // ASSERT_TRUE returns from the lambda, not from the test, and compiles only because the lambda
    // returns void.
    ASSERT_TRUE(std::holds_alternative<AgentOutput>(o));
    partials.emplace_back(std::chrono::steady_clock::now(), std::get<AgentOutput>(o));
  };
  RunResult r = h.run_agent(agent, ro);
  EXPECT_EQ(final_reply(r), reply);
  ASSERT_GE(partials.size(), 2u);
  std::string previous;
  for (std::size_t i = 0; i < partials.size(); ++i) {
    const auto& p = partials[i].second;
    EXPECT_TRUE(std::string_view(reply).starts_with(p.reply)) << p.reply;
    EXPECT_GE(p.reply.size(), previous.size());
    previous = p.reply;
    // The first partial has no predecessor, and the last is left out because it may follow the one
    // before it without the full interval.
    if (i > 0 && i + 1 < partials.size()) {
      EXPECT_GE(partials[i].first - partials[i - 1].first, std::chrono::milliseconds(45));
    }
  }
  // The last partial is the whole answer, the diagnosis included.
  EXPECT_EQ(partials.back().second.reply, reply);
  ASSERT_TRUE(partials.back().second.diagnosis.has_value());
  // ~30 records over >100 ms: debouncing delivered fewer partials than records.
  EXPECT_LT(partials.size(), 20u);
  EXPECT_TRUE(r.stats.streamed);
  EXPECT_EQ(r.stats.usage.total_tokens, 15);
  // Streamed answers report token usage only when the request asks for it, and the total of 15
  // above depends on that.
  EXPECT_EQ(h.server.request_body(0).at("stream_options").at("include_usage"), true);
}

// Arguments read as the streamed partials read them: a repeated key keeps its
// first value (the answer does not jump back from what was shown), and
// numbers read exactly.
TEST(AgentLoop, ArgumentsReadAsTheirPartialsDid) {
  Harness h;
  // pid appears twice, and the tool must see 42, not 7.
  h.server.push(ModelReply::calls({{"look", R"({"pid":42,"pid":7})"}}));
  h.server.push(
      ModelReply::output(
          R"({"reply":"first","diagnosis":{"summary":"s","root_cause":"r","proposed_actions":)"
          R"([{"action_id":"a","args":{"n":0e999,"x":1844674407370915.0},"reason":"r"}]},)"
          R"("reply":"second"})")
          .streamed(4));
  Agent agent(h.model(), Harness::options());
  std::vector<std::string> replies;
  RunOptions ro;
  ro.stream = true;
  ro.on_partial = [&](const Output& o) { replies.push_back(std::get<AgentOutput>(o).reply); };
  RunResult r = h.run_agent(agent, ro);
  EXPECT_EQ(h.seen, std::vector<std::string>({"look 42 -"}));
  EXPECT_EQ(final_reply(r), "first");
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), "first");
  const auto& out = std::get<AgentOutput>(r.output);
  ASSERT_TRUE(out.diagnosis && out.diagnosis->proposed_actions.size() == 1);
  const json::object& args = out.diagnosis->proposed_actions[0].args;
  // 0e999 is zero despite its huge exponent, so it must not be refused as out of range.
  EXPECT_EQ(args.at("n"), json::value(0.0));
  // Below 2^53 (9007199254740992), so a double holds this number exactly and the comparison needs
  // no tolerance.
  EXPECT_EQ(args.at("x"), json::value(1844674407370915.0));
}

// Unlike a structured output, text gives no growing partials: on_partial is called once with the
// full string, even though the reply arrives in tiny pieces.
TEST(AgentLoop, StreamedPlainTextIsHandedOverOnceWhenFinal) {
  Harness h;
  h.server.push(ModelReply::text("All good here.").streamed(2).write_size(1));
  Agent agent(h.model(), Harness::options());
  std::vector<Output> partials;
  RunOptions ro;
  ro.stream = true;
  ro.on_partial = [&](const Output& o) { partials.push_back(o); };
  RunResult r = h.run_agent(agent, ro);
  ASSERT_TRUE(std::holds_alternative<std::string>(r.output));
  EXPECT_EQ(std::get<std::string>(r.output), "All good here.");
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(std::get<std::string>(partials[0]), "All good here.");
}

// The run asks for a stream, but both replies come back whole. Tools, the partial callback and
// usage must work all the same; the total is 5 + 1 + 7 + 2 = 15.
TEST(AgentLoop, AServerThatIgnoresStreamingStillAnswersAStreamedRun) {
  Harness h;
  h.server.push(ModelReply::calls({{"look", R"({"pid":3})", "x"}}).usage(5, 1));
  h.server.push(ModelReply::output(R"({"reply":"whole"})").usage(7, 2));
  Agent agent(h.model(), Harness::options());
  std::vector<Output> partials;
  RunOptions ro;
  ro.stream = true;
  ro.on_partial = [&](const Output& o) { partials.push_back(o); };
  RunResult r = h.run_agent(agent, ro);
  EXPECT_EQ(final_reply(r), "whole");
  EXPECT_EQ(h.seen, std::vector<std::string>({"look 3 -"}));
  ASSERT_FALSE(partials.empty());
  EXPECT_EQ(std::get<AgentOutput>(partials.back()).reply, "whole");
  EXPECT_EQ(r.stats.usage.total_tokens, 15);
}

// Once a stream breaks, the run fails instead of using what arrived or asking again. The type of
// the exception tells a transport failure from an error the server reported with a status.
TEST(AgentLoop, BrokenStreamsFailTheRun) {
  const std::string ok_record =
      R"(data: {"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"
      "\n\n";
  struct Case {
    const char* name;
    ModelReply reply;
    // An empty string is found in every message, so the reset case checks only the kind of
    // failure.
    const char* message_part;
    int http_status;  // 0: a transport failure
  };
  const Case cases[] = {
      {"reset mid-record",
       ModelReply::output(R"({"reply":"a long enough answer to cut"})").streamed(4).reset_after(300),
       "", 0},
      {"ends without end mark or finish", ModelReply::events({ok_record}), "ended before", 0},
      {"ends mid-record", ModelReply::events({ok_record, "data: {\"choi"}), "ended before", 0},
      {"record not json", ModelReply::events({"data: {oops\n\n"}), "not a JSON object", 0},
      {"error record with a status",
       ModelReply::events({ok_record, R"(data: {"error":{"code":402,"message":"no credits"}})"
                                      "\n\n"}),
       "no credits", 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.push(c.reply);
    // A good reply waits in the queue: an agent that retried would succeed and reach ADD_FAILURE,
    // and the request count would be 2.
    h.server.push(ModelReply::output(R"({"reply":"should not be asked for"})"));
    Agent agent(h.model(), Harness::options());
    RunOptions ro;
    ro.stream = true;
    try {
      h.run_agent(agent, ro);
      ADD_FAILURE() << "no failure";
    } catch (const ModelHttpError& e) {
      EXPECT_EQ(e.status(), c.http_status) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    } catch (const ModelTransportError& e) {
      EXPECT_EQ(c.http_status, 0) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(h.server.request_count(), 1u);
  }
}

// 50000 bytes of text against a cap of 16 * 1024 = 16384. The size limit has to hold both for a
// whole body and for a streamed one.
TEST(AgentLoop, AnswerOverTheSizeCapFailsTheRun) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    Harness h;
    ModelReply big = ModelReply::text(std::string(50000, 'x'));
    if (stream) big.streamed(1000);
    h.server.push(big);
    Agent agent(h.model(10.0, /*cap=*/16 * 1024), Harness::options());
    RunOptions ro;
    ro.stream = stream;
    try {
      h.run_agent(agent, ro);
      ADD_FAILURE() << "no failure";
    } catch (const ModelTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("size limit"), std::string::npos) << e.what();
    }
  }
}

// Names must be unique across all toolsets, since the model calls a tool by its bare name. The
// second look sits in act while the first is in observe, and final_result is already taken by the
// output tool.
TEST(AgentLoop, ConstructionRefusesDuplicateToolNames) {
  Harness h;
  AgentOptions o = Harness::options();
  o.toolsets[1].tools.push_back(make_tool("look", [](RunContext&) { return std::string(); }));
  EXPECT_THROW(Agent(h.model(), o), std::invalid_argument);
  AgentOptions p = Harness::options();
  p.toolsets[0].tools.push_back(
      make_tool("final_result", [](RunContext&) { return std::string(); }));
  EXPECT_THROW(Agent(h.model(), p), std::invalid_argument);
}

// Where the strict reading sends a retry for a missing field, this one drops the smallest part
// that doesn't fit. The diagnosis lacks root_cause and goes as a whole, while the list loses only
// its second entry, which has no action_id.
TEST(AgentLoop, LenientOutputKeepsWhatFitsAndDropsTheRest) {
  auto v = parse_json(
      R"({"reply":"hi","diagnosis":{"summary":"half"},"execute_now":[{"action_id":"clear_temp"},{"args":1}],"user_imperative_clear":true})");
  auto out = lenient_agent_output(*v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reply, "hi");
  EXPECT_FALSE(out->diagnosis.has_value());
  ASSERT_EQ(out->execute_now.size(), 1u);
  EXPECT_EQ(out->execute_now[0].action_id, "clear_temp");
  EXPECT_TRUE(out->user_imperative_clear);
  // A value that isn't an object has nothing to keep, so the result is empty instead of a default
  // AgentOutput.
  EXPECT_FALSE(lenient_agent_output(json::value("text")).has_value());
}

}  // namespace
}  // namespace vexmoor::agent::llm
