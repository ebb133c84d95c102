/*
 * Runs a conversation with a chat model until it yields a final output or a budget is spent. The
 * Agent constructor flattens the toolsets into one name index and one tool list, which every run
 * of that agent then shares. Each call of run_erased builds its own Run, whose loop sends a window
 * of the history, stores the model's answer, and either finishes or appends one tool message per
 * call before asking again. A streamed round is pieced together by StreamedAnswer, while Throttle
 * delivers previews of the output tool's arguments; both kinds of round end in the same Answer, so
 * the later steps do not care which one ran. Budget exhaustion and errors reported by the server
 * leave the loop as exceptions.
 */
#include "vexmoor/agent/llm/agent.hpp"

#include <chrono>
#include <limits>
#include <map>

#include "vexmoor/agent/llm/partial_json.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::agent::llm {

namespace {

constexpr std::string_view FIX_SUFFIX = "\n\nFix the errors and try again.";

// Takes a pointer so that the result of if_contains can be passed straight in: a missing key, null
// and any other type all read as empty text.
std::string text_of(const json::value* v) {
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_array()) {
    // Content given as parts: the text parts, in order.
    std::string out;
    for (const auto& part : v->get_array()) {
      if (!part.is_object()) continue;
      if (auto* t = part.get_object().if_contains("text"); t && t->is_string())
        out += std::string(t->get_string());
    }
    return out;
  }
  return {};
}

// Reads a count leniently: a missing key or a value that is not a number is 0, and a fraction is
// cut, so 12.9 gives 12. A number sent as a string also reads as 0.
std::int64_t int_of(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

void add_usage(RunStats& st, const json::value* usage) {
  if (!usage || !usage->is_object()) return;
  const auto& u = usage->get_object();
  std::int64_t p = int_of(u, "prompt_tokens");
  std::int64_t c = int_of(u, "completion_tokens");
  std::int64_t t = int_of(u, "total_tokens");
  st.usage.prompt_tokens += p;
  st.usage.completion_tokens += c;
  // A missing or zero total is replaced by the sum: 120 prompt and 30 completion tokens without a
  // total add 150. The counts accumulate over the rounds of a run.
  st.usage.total_tokens += t ? t : p + c;
}

// An error object a server put in an otherwise successful answer or stream;
// `direct`: the model's server is called directly (its code is its own).
[[noreturn]] void throw_reported(const json::value& err, bool direct) {
  std::string message = "model server reported an error";
  std::int64_t code = 0;
  if (err.is_string()) {
    message += ": " + std::string(err.get_string());
  } else if (err.is_object()) {
    const auto& e = err.get_object();
    if (auto* m = e.if_contains("message"); m && m->is_string())
      message += ": " + std::string(m->get_string());
    code = int_of(e, "code");
  }
  // Only a numeric code in the HTTP error range is treated like a failed request of that status.
  // Anything else, such as a code sent as text, which int_of reads as 0, ends as a plain
  // AgentRunError.
  if (code >= 400 && code <= 599) throw_model_failure(static_cast<int>(code), message, direct);
  throw AgentRunError(message);
}

struct Call {
  std::string id;
  std::string name;
  std::string arguments;
  bool over = false;  // beyond the round's cap: answered, never run
};

struct Answer {
  std::string content;
  std::vector<Call> calls;
  std::string finish_reason;
};

// Never rejects a malformed call: an entry that is not an object, or lacks a name, still becomes a
// Call with empty fields. It is then answered as an unknown tool, so the model learns of its
// mistake and the number of calls stays the same.
Answer answer_of(const json::object& message, int round) {
  Answer a;
  a.content = text_of(message.if_contains("content"));
  if (auto* tc = message.if_contains("tool_calls"); tc && tc->is_array()) {
    int i = 0;
    for (const auto& item : tc->get_array()) {
      Call c;
      if (item.is_object()) {
        const auto& o = item.get_object();
        if (auto* id = o.if_contains("id"); id && id->is_string()) c.id = std::string(id->get_string());
        if (auto* f = o.if_contains("function"); f && f->is_object()) {
          const auto& fo = f->get_object();
          if (auto* n = fo.if_contains("name"); n && n->is_string())
            c.name = std::string(n->get_string());
          if (auto* args = fo.if_contains("arguments")) {
            if (args->is_string()) c.arguments = std::string(args->get_string());
            else if (args->is_object()) c.arguments = json::serialize(*args);  // some servers
          }
        }
      }
      // Tool answers are matched to calls by id, so a call without one gets an id unique in the
      // run: the second call of round 2 becomes "call_2_1".
      if (c.id.empty()) c.id = "call_" + std::to_string(round) + "_" + std::to_string(i);
      a.calls.push_back(std::move(c));
      ++i;
    }
  }
  return a;
}

json::object assistant_message(const Answer& a) {
  json::object m{{"role", "assistant"}};
  // Content is null only when there are calls and no text. An answer with neither keeps an empty
  // string.
  if (a.calls.empty() || !a.content.empty()) m["content"] = a.content;
  else m["content"] = nullptr;
  if (!a.calls.empty()) {
    json::array calls;
    for (const auto& c : a.calls)
      calls.push_back(json::object{
          {"id", c.id},
          {"type", "function"},
          {"function", json::object{{"name", c.name}, {"arguments", c.arguments}}}});
    m["tool_calls"] = std::move(calls);
  }
  return m;
}

json::object tool_message(const std::string& id, std::string content) {
  return json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

// The arguments of a call as an object, read as their streamed prefixes were
// (a repeated key keeps its first value); an empty text is an empty object.
std::optional<json::object> arguments_of(const std::string& text, std::string& problem) {
  std::string_view t = text::trim_ascii(text);
  if (t.empty()) return json::object{};
  boost::system::error_code ec;
  auto v = parse_complete_json(t, &ec);
  if (!v) {
    problem = "The arguments are not valid JSON (" + ec.message() + ").";
    return std::nullopt;
  }
  if (!v->is_object()) {
    problem = "The arguments must be a JSON object.";
    return std::nullopt;
  }
  return std::move(v->get_object());
}

// The partial output of a streamed round: at most once per debounce period,
// plus a last delivery when the round ends.
struct Throttle : std::enable_shared_from_this<Throttle> {
  using Clock = std::chrono::steady_clock;
  Throttle(asio::any_io_executor ex, std::function<void(const Output&)> cb, double debounce_s)
      : timer(std::move(ex)),
        on_partial(std::move(cb)),
        period(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(debounce_s))) {}

  asio::steady_timer timer;
  std::function<void(const Output&)> on_partial;
  Clock::duration period;
  // The minimum stands for "nothing attempted yet". touch tests for it before subtracting, because
  // now minus the minimum would overflow.
  Clock::time_point last = Clock::time_point::min();
  bool armed = false;
  bool dirty = false;
  bool closed = false;
  // Points into the Call held by StreamedAnswer's map, whose nodes do not move when other calls
  // are added. It is valid only while that StreamedAnswer lives and its calls have not been moved
  // out, which is why the throttle must be closed first.
  const std::string* arguments = nullptr;  // the output call's arguments so far
  std::string sent;                        // the last delivered output, as JSON

  // Called whenever the arguments grow. With a period of 0.1 s, a piece at 0 s goes out at once,
  // one at 0.03 s arms the timer for 0.1 s, and one at 0.05 s only marks the text dirty; the timer
  // then delivers the newest text once for both.
  void touch() {
    dirty = true;
    auto now = Clock::now();
    if (last == Clock::time_point::min() || now - last >= period) {
      emit();
      return;
    }
    if (armed) return;
    armed = true;
    timer.expires_at(last + period);
    // The handler holds a shared pointer, so the throttle outlives the round if the timer is still
    // pending. The error code can be ignored because a cancelled wait finds `closed` set and
    // returns before it touches `arguments`.
    timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->armed = false;
      if (self->closed) return;
      // A busy loop can run this late, after a piece already went out
      // directly: then wait out the rest of the period instead.
      if (Clock::now() - self->last >= self->period) self->emit();
      else if (self->dirty) self->touch();
    });
  }

  void emit() {
    if (!dirty || !arguments) return;
    // The flag and the time are updated before parsing, so a prefix that yields no output also
    // uses up the period. This bounds how often the growing text is parsed, not just how often the
    // callback runs.
    dirty = false;
    last = Clock::now();
    auto v = parse_partial_json(*arguments);
    if (!v) return;
    auto out = lenient_agent_output(*v);
    if (!out) return;
    std::string j = json::serialize(to_json(*out));
    // New characters need not change what can be read from the prefix, so an output equal to the
    // last one delivered is dropped.
    if (j == sent) return;
    sent = std::move(j);
    on_partial(Output{std::move(*out)});
  }

  void close() {
    // `closed` is set first so that a timer handler still to come does nothing. emit does not test
    // the flag, so the last pending text goes out here without waiting for the period.
    closed = true;
    timer.cancel();
    emit();
  }
};

// A streamed round's answer, assembled from its chunks (the calls by
// index); the output call's arguments feed the partial output.
struct StreamedAnswer {
  std::map<std::int64_t, Call> calls;
  std::string content;
  std::string finish_reason;
  std::optional<json::object> usage;
  std::shared_ptr<Throttle> throttle;
  std::int64_t output_index = -1;
  std::int64_t next_index = 0;
  bool direct = false;  // the model's server is called directly

  void take(const json::object& chunk) {
    if (auto* err = chunk.if_contains("error"); err && !err->is_null()) throw_reported(*err, direct);
    // Read before the choices are checked, because the usage chunk of a stream can come with an
    // empty choices list. A later usage object replaces an earlier one, and the round adds it to
    // the statistics once.
    if (auto* u = chunk.if_contains("usage"); u && u->is_object()) usage = u->get_object();
    auto* ch = chunk.if_contains("choices");
    if (!ch || !ch->is_array() || ch->get_array().empty()) return;
    const auto& c0 = ch->get_array()[0];
    if (!c0.is_object()) return;
    const auto& co = c0.get_object();
    if (auto* fr = co.if_contains("finish_reason"); fr && fr->is_string())
      finish_reason = std::string(fr->get_string());
    auto* d = co.if_contains("delta");
    if (!d || !d->is_object()) return;
    const auto& delta = d->get_object();
    content += text_of(delta.if_contains("content"));
    auto* tc = delta.if_contains("tool_calls");
    if (!tc || !tc->is_array()) return;
    for (const auto& item : tc->get_array())
      if (item.is_object()) take_call(item.get_object());
  }

  void take_call(const json::object& o) {
    // A piece without an index starts a new call after the highest index seen: two such pieces at
    // the start become calls 0 and 1. Pieces with the same index are joined into one call.
    std::int64_t idx = o.contains("index") ? int_of(o, "index") : next_index;
    next_index = std::max(next_index, idx + 1);
    Call& call = calls[idx];
    if (auto* id = o.if_contains("id"); id && id->is_string() && !id->get_string().empty())
      call.id = std::string(id->get_string());
    bool grew = false;
    if (auto* f = o.if_contains("function"); f && f->is_object()) {
      const auto& fo = f->get_object();
      if (auto* n = fo.if_contains("name"); n && n->is_string()) {
        std::string_view name = n->get_string();
        // Some streams repeat the whole name in each piece and others split it. An equal name is
        // ignored and a different piece is appended, so "get_" followed by "logs" gives
        // "get_logs".
        if (call.name.empty()) call.name = std::string(name);
        else if (call.name != name) call.name += std::string(name);
      }
      if (auto* a = fo.if_contains("arguments")) {
        if (a->is_string() && !a->get_string().empty()) {
          call.arguments += std::string(a->get_string());
          grew = true;
        } else if (a->is_object()) {
          // Arguments sent as an object are taken as complete, so they replace the collected text
          // instead of extending it.
          call.arguments = json::serialize(*a);
          grew = true;
        }
      }
    }
    // The first call whose name matches the output tool is previewed for the rest of the round;
    // later output calls are still collected but not shown. Arguments that came before the name
    // was complete are not lost, since the pointer refers to the whole text.
    if (throttle && call.name == OUTPUT_TOOL_NAME && (output_index < 0 || output_index == idx)) {
      output_index = idx;
      throttle->arguments = &call.arguments;
      if (grew) throttle->touch();
    }
  }

  // The round's answer, each call with an id.
  Answer answer(int round) {
    // Moves the content and the calls out, so it may be used once and only after the throttle is
    // closed. The calls come out in index order, and a generated id uses the position, not the
    // index.
    Answer out;
    out.content = std::move(content);
    out.finish_reason = finish_reason;
    int i = 0;
    for (auto& [idx, c] : calls) {
      if (c.id.empty()) c.id = "call_" + std::to_string(round) + "_" + std::to_string(i);
      out.calls.push_back(std::move(c));
      ++i;
    }
    return out;
  }
};

}  // namespace

json::object RunStats::to_json() const {
  return json::object{{"model", model},
                      {"rounds", rounds},
                      {"tool_calls", tool_calls},
                      {"tool_retries", tool_retries},
                      {"output_retries", output_retries},
                      {"prompt_tokens", usage.prompt_tokens},
                      {"completion_tokens", usage.completion_tokens},
                      {"total_tokens", usage.total_tokens},
                      {"streamed", streamed}};
}

// Builds a preview from an incomplete object: whatever is absent or does not convert yet is
// skipped and its errors are dropped. If the second action of `execute_now` is still half written
// and fails to convert, the first is shown alone. The final answer does not pass through here;
// final_output converts it strictly.
std::optional<AgentOutput> lenient_agent_output(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  AgentOutput out;
  if (auto* r = o.if_contains("reply"); r && r->is_string()) out.reply = std::string(r->get_string());
  std::vector<FieldError> errors;
  if (auto* d = o.if_contains("diagnosis"); d && d->is_object()) {
    if (auto diag = try_from_json<Diagnosis>(*d, errors)) out.diagnosis = std::move(*diag);
  }
  if (auto* e = o.if_contains("execute_now"); e && e->is_array()) {
    for (const auto& item : e->get_array())
      if (auto a = try_from_json<ProposedAction>(item, errors)) out.execute_now.push_back(std::move(*a));
  }
  if (auto* u = o.if_contains("user_imperative_clear"); u && u->is_bool())
    out.user_imperative_clear = u->get_bool();
  return out;
}

// Separates two kinds of failure. An error the server reports is thrown by throw_reported, while a
// missing or misshapen choice throws BadModelAnswer, which complete_round turns into another try
// of the same request.
Choice first_choice(const json::object& answer, bool direct) {
  if (auto* err = answer.if_contains("error"); err && !err->is_null()) throw_reported(*err, direct);
  auto* ch = answer.if_contains("choices");
  if (!ch || !ch->is_array() || ch->get_array().empty())
    throw BadModelAnswer("model answer has no choices");
  const auto& c0 = ch->get_array()[0];
  if (!c0.is_object()) throw BadModelAnswer("model answer's choice is not an object");
  const auto& co = c0.get_object();
  auto* msg = co.if_contains("message");
  if (!msg || !msg->is_object()) throw BadModelAnswer("model answer's choice has no message");
  Choice out;
  out.message = msg->get_object();
  if (auto* fr = co.if_contains("finish_reason"); fr && fr->is_string())
    out.finish_reason = std::string(fr->get_string());
  return out;
}

Agent::Agent(std::shared_ptr<ChatModel> model, AgentOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
  if (!model_) throw std::invalid_argument("agent without a model");
  system_ = options_.instructions;
  for (std::size_t s = 0; s < options_.toolsets.size(); ++s) {
    const Toolset& set = options_.toolsets[s];
    if (!set.instructions.empty()) {
      if (!system_.empty()) system_ += "\n\n";
      system_ += set.instructions;
    }
    // Exactly one entry is pushed per toolset, so the position `s` serves as the budget index of
    // each of its tools. A toolset without its own limit gets the general one.
    budgets_.push_back(set.max_retries.value_or(options_.tool_retries));
    for (const Tool& t : set.tools) {
      // Names must be unique across all toolsets, not just within one, because a call from the
      // model carries only the name. The output tool's name is reserved as well.
      if (t.name == OUTPUT_TOOL_NAME || find(t.name))
        throw std::invalid_argument("tool name used twice: " + t.name);
      if (!t.invoke) throw std::invalid_argument("tool without a function: " + t.name);
      // The entry points at the Tool inside options_, so the toolsets must not be changed or moved
      // after construction.
      index_.emplace_back(t.name, Entry{&t, static_cast<int>(s)});
      json::object fn{{"name", t.name}};
      if (!t.description.empty()) fn["description"] = t.description;
      fn["parameters"] = t.parameters;
      tools_json_.push_back(json::object{{"type", "function"}, {"function", std::move(fn)}});
    }
  }
  tools_json_.push_back(json::object{
      {"type", "function"},
      {"function", json::object{{"name", OUTPUT_TOOL_NAME},
                                {"description", OUTPUT_TOOL_DESCRIPTION},
                                {"parameters", json_schema<AgentOutput>()}}}});
}

const Agent::Entry* Agent::find(std::string_view name) const {
  for (const auto& [n, e] : index_)
    if (n == name) return &e;
  return nullptr;
}

json::object Agent::request_body(const json::array& messages, bool stream) const {
  json::object body{{"messages", messages}};
  // When no tools are sent, the model can only answer in text, so such an agent needs
  // `allow_text_output` to be able to finish.
  if (options_.send_tools) {
    body["tools"] = tools_json_;
    body["tool_choice"] = "auto";
  }
  // Asks the server to report token counts in the stream, which StreamedAnswer::take picks up.
  if (stream) body["stream_options"] = json::object{{"include_usage", true}};
  return body;
}

// One run: the messages so far (with their serialised sizes, for the
// history budget), the retries spent, the statistics; a round asks the
// model, then ends the run with a final answer or answers the calls.
class Agent::Run {
 public:
  Run(const Agent& agent, std::string prompt, const void* deps, std::type_index deps_type,
      RunOptions& options)
      : agent_(agent),
        o_(agent.options_),
        run_(options),
        st_(options.stats ? *options.stats : local_),
        ctx_(deps, deps_type, st_),
        spent_(agent.budgets_.size(), 0) {
    st_ = RunStats{};
    st_.model = agent.model_->model_name();
    st_.streamed = options.stream;
    if (!agent.system_.empty())
      messages_.push_back(json::object{{"role", "system"}, {"content", agent.system_}});
    messages_.push_back(json::object{{"role", "user"}, {"content", std::move(prompt)}});
    // The system message, if there is one, and the prompt form the head that window always sends.
    // Messages added later start at this index.
    head_ = messages_.size();
    for (const auto& m : messages_) sizes_.push_back(json::serialize(m).size());
  }

  asio::awaitable<RunResult> go() {
    for (;;) {
      // Checked before counting, so a limit of 3 allows three model requests and the fourth pass
      // throws. A round whose answer could not be read counts too.
      if (st_.rounds >= o_.max_rounds)
        throw AgentRunError("no final answer after " + std::to_string(o_.max_rounds) +
                            " model rounds");
      ++st_.rounds;
      // complete_round writes to this string by reference while it is awaited, so it has to live
      // in this frame. streamed_round does not use it: its failures leave the run as exceptions.
      std::string bad;
      asio::awaitable<Answer> asked =
          run_.stream ? streamed_round(st_.rounds) : complete_round(st_.rounds, bad);
      Answer answer = co_await std::move(asked);
      if (!bad.empty()) {
        // Nothing to answer: ask the same again.
        output_retry(bad);
        continue;
      }
      // The cap comes before the message is stored, so the history holds the shortened arguments.
      // The assistant message must in turn be stored before any tool message that answers it.
      cap_calls(answer);
      add(assistant_message(answer));
      if (answer.calls.empty()) {
        if (std::optional<Output> out = plain_answer(answer)) co_return finish(std::move(*out));
        continue;
      }
      std::map<std::string, std::string> output_problems;  // call id → retry text
      // Looked at before any tool runs, so a round that already holds a valid final answer causes
      // no tool effects.
      if (std::optional<Output> out = final_output(answer, output_problems))
        co_return finish(std::move(*out));
      asio::awaitable<void> tools = run_tools(answer, output_problems);
      co_await std::move(tools);
    }
  }

 private:
  void add(json::object m) {
    // sizes_ and messages_ must grow together, since window reads both by the same index.
    sizes_.push_back(json::serialize(m).size());
    messages_.push_back(std::move(m));
  }

  // What a request carries: the system message and the prompt, then the
  // most recent rounds within the budget (the newest always). A cut falls
  // only before a message that is not a tool answer, so every call sent
  // keeps its answers.
  json::array window() const {
    const std::size_t budget = o_.history_budget;
    if (budget == 0) return messages_;
    std::size_t total = 0;
    std::size_t start = messages_.size();
    for (std::size_t i = messages_.size(); i-- > head_;) {
      total += sizes_[i];
      const json::value* role = messages_[i].as_object().if_contains("role");
      // A tool answer adds to the total but is never a starting point, so its size is charged
      // before the message with the call is reached.
      if (role && role->is_string() && role->get_string() == "tool") continue;
      // The second condition keeps the newest round even when it alone exceeds the budget, because
      // no start has been set by then.
      if (total > budget && start < messages_.size()) break;
      start = i;
    }
    if (start == head_) return messages_;
    json::array out(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (std::size_t i = start; i < messages_.size(); ++i) out.push_back(messages_[i]);
    return out;
  }

  void output_retry(const std::string& why) {
    // The count covers the whole run and is not reset by a good round. With a limit of 2 the third
    // failure throws, and the statistics stay at 2 because they count only retries granted.
    if (++output_spent_ > o_.output_retries)
      throw AgentRunError("output retries spent (" + std::to_string(o_.output_retries) +
                          "): " + why);
    ++st_.output_retries;
  }

  void tool_retry(int budget_index, const std::string& name, const std::string& why) {
    // A negative index stands for an unknown tool name. Those share one counter under the general
    // limit, as they belong to no toolset, while the tools of one toolset share that toolset's
    // counter.
    int& n = budget_index < 0 ? spent_unknown_ : spent_[budget_index];
    int cap = budget_index < 0 ? o_.tool_retries : agent_.budgets_[budget_index];
    if (++n > cap)
      throw AgentRunError("tool retries spent (" + std::to_string(cap) + ") at " + name + ": " +
                          why);
    ++st_.tool_retries;
  }

  RunResult finish(Output out) {
    RunResult r;
    r.output = std::move(out);
    r.stats = st_;
    // The whole history, not the window that was sent. After an output call it ends with the
    // assistant message, without a tool message answering that call.
    r.messages = messages_;
    return r;
  }

  // One round in one answer; `bad` says why the answer cannot be read.
  asio::awaitable<Answer> complete_round(int round, std::string& bad) {
    Answer answer;
    json::object reply;
    try {
      reply = co_await agent_.model_->complete(agent_.request_body(window(), false), run_.headers);
    } catch (const BadModelAnswer& e) {
      bad = e.what();
    }
    if (!bad.empty()) co_return answer;
    // Counted before the choice is examined, so the tokens of an answer that turns out unusable
    // are included.
    add_usage(st_, reply.if_contains("usage"));
    try {
      Choice c = first_choice(reply, agent_.model_->options().direct);
      answer = answer_of(c.message, round);
      answer.finish_reason = c.finish_reason;
    } catch (const BadModelAnswer& e) {
      bad = e.what();
    }
    co_return answer;
  }

  // One round streamed; the output call's arguments feed the partial output
  // as they grow.
  asio::awaitable<Answer> streamed_round(int round) {
    StreamedAnswer parts;
    parts.direct = agent_.model_->options().direct;
    // Without a callback there is no throttle, and the chunks are only collected. The timer runs
    // on this coroutine's own executor.
    if (run_.on_partial)
      parts.throttle = std::make_shared<Throttle>(co_await asio::this_coro::executor,
                                                  run_.on_partial, run_.debounce_s);
    auto on_chunk = [&parts](const json::object& chunk) { parts.take(chunk); };
    // The failure is held back until the throttle is shut down. A pending timer handler keeps the
    // throttle alive beyond this frame, and would otherwise follow `arguments` into the destroyed
    // `parts`.
    std::exception_ptr failure;
    try {
      co_await agent_.model_->stream(agent_.request_body(window(), true), run_.headers, on_chunk);
    } catch (...) {
      failure = std::current_exception();
    }
    if (parts.throttle) {
      if (failure) {
        // Unlike close, this skips the last delivery, so a failed round sends no further preview.
        parts.throttle->closed = true;
        parts.throttle->timer.cancel();
      } else {
        parts.throttle->close();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (parts.usage) {
      json::value u(*parts.usage);
      add_usage(st_, &u);
    }
    co_return parts.answer(round);
  }

  // A round runs at most its cap of calls; the arguments of the rest are
  // not kept, so that an answer of hundreds of calls does not grow every
  // later request.
  void cap_calls(Answer& answer) const {
    // A limit of zero or less means no cap. With a cap of 8, the ninth and tenth of ten calls are
    // marked, and an output call among them cannot end the run.
    if (o_.max_calls_per_round <= 0) return;
    for (std::size_t i = o_.max_calls_per_round; i < answer.calls.size(); ++i) {
      answer.calls[i].over = true;
      answer.calls[i].arguments = "{}";
    }
  }

  // An answer without calls: the final text where text may end the run,
  // else none, and the model is asked again.
  std::optional<Output> plain_answer(const Answer& answer) {
    if (text::trim_ascii(answer.content).empty()) {
      output_retry("empty answer");
      add(json::object{
          {"role", "user"},
          {"content", "Please return a response: call " + std::string(OUTPUT_TOOL_NAME) +
                          " with your answer."}});
      return std::nullopt;
    }
    if (!o_.allow_text_output) {
      output_retry("plain text instead of the output tool");
      add(json::object{
          {"role", "user"},
          {"content", "Plain text responses are not permitted, please include your response "
                      "in a tool call" + std::string(FIX_SUFFIX)}});
      return std::nullopt;
    }
    // Text is not previewed while it streams, so the callback gets it here once and whole, in runs
    // without streaming too.
    if (run_.on_partial) run_.on_partial(Output{answer.content});
    return Output{answer.content};
  }

  // The output tool first: a valid final answer ends the run, and the other
  // calls of that answer are not run. What is wrong with each output call
  // that is not one goes into `problems`.
  std::optional<Output> final_output(const Answer& answer,
                                     std::map<std::string, std::string>& problems) {
    // The first valid output call in the model's order wins, and later ones are not examined.
    for (const Call& c : answer.calls) {
      if (c.name != OUTPUT_TOOL_NAME || c.over) continue;
      std::string problem;
      auto args = arguments_of(c.arguments, problem);
      if (!args) {
        problems[c.id] = problem + std::string(FIX_SUFFIX);
        continue;
      }
      std::vector<FieldError> errors;
      auto out = try_from_json<AgentOutput>(json::value(*args), errors);
      if (!out) {
        problems[c.id] =
            std::string(ValidationError(std::move(errors)).what()) + std::string(FIX_SUFFIX);
        continue;
      }
      if (o_.output_validator) {
        // The context names this call and the output retries spent while the validator runs, and
        // is cleared again afterwards, also when the validator asks for a retry.
        ctx_.enter_call(c.name, c.id, output_spent_);
        std::string retry;
        try {
          o_.output_validator(ctx_, *out);
        } catch (const ModelRetry& r) {
          retry = r.what();
        }
        ctx_.enter_call({}, {}, 0);
        if (!retry.empty()) {
          problems[c.id] = retry + std::string(FIX_SUFFIX);
          continue;
        }
      }
      ++st_.tool_calls;
      return Output{std::move(*out)};
    }
    // One retry is spent per round however many output calls failed. The reported reason is the
    // one with the smallest id, as the map is ordered by id, but each call still gets its own text
    // in run_tools.
    if (!problems.empty()) output_retry(problems.begin()->second);
    return std::nullopt;
  }

  // Every other call answered: over the cap, an output call's problem, an
  // unknown tool, unreadable arguments, or the tool's own result (a retry
  // it asks for counts against its budget).
  asio::awaitable<void> run_tools(const Answer& answer,
                                  std::map<std::string, std::string>& output_problems) {
    // The tools run one after another in the model's order, and each call gets one tool message so
    // that the next request leaves no call unanswered. The exception is a spent budget, which
    // throws before the message is added.
    for (const Call& c : answer.calls) {
      if (c.over) {
        add(tool_message(c.id, std::string(TOO_MANY_CALLS)));
        continue;
      }
      if (c.name == OUTPUT_TOOL_NAME) {
        // An output call that gets this far has an entry here, because a valid one would have
        // ended the run in final_output.
        add(tool_message(c.id, output_problems[c.id]));
        continue;
      }
      // Counts unknown names and unreadable arguments as well, but not calls over the cap or
      // rejected output calls.
      ++st_.tool_calls;
      const Entry* entry = agent_.find(c.name);
      if (!entry) {
        std::string why = unknown_tool(c.name);
        tool_retry(-1, c.name, why);
        add(tool_message(c.id, why + std::string(FIX_SUFFIX)));
        continue;
      }
      std::string problem;
      auto args = arguments_of(c.arguments, problem);
      if (!args) {
        tool_retry(entry->budget_index, c.name, problem);
        add(tool_message(c.id, problem + std::string(FIX_SUFFIX)));
        continue;
      }
      ctx_.enter_call(c.name, c.id, spent_[entry->budget_index]);
      std::string result;
      std::string retry;
      bool failed = false;
      try {
        result = co_await entry->tool->invoke(ctx_, *args);
      } catch (const ModelRetry& r) {
        retry = r.what();
        // An empty `retry` means below that none was asked for, so a request without text is given
        // some.
        if (retry.empty()) retry = "Try again.";
      } catch (const ToolFailed& f) {
        // A reported failure is passed to the model as an ordinary result, without the fix suffix
        // and without spending a retry. Exceptions of other types are not caught here and end the
        // run.
        failed = true;
        result = f.what();
      }
      ctx_.enter_call({}, {}, 0);
      if (!retry.empty() && !failed) {
        tool_retry(entry->budget_index, c.name, retry);
        add(tool_message(c.id, retry + std::string(FIX_SUFFIX)));
        continue;
      }
      add(tool_message(c.id, std::move(result)));
    }
  }

  std::string unknown_tool(const std::string& name) const {
    std::string names;
    // index_ holds only the toolsets' tools, so the output tool is added at the end.
    for (const auto& [n, e] : agent_.index_) names += (names.empty() ? "" : ", ") + n;
    names += (names.empty() ? "" : ", ") + std::string(OUTPUT_TOOL_NAME);
    return "Unknown tool name: '" + name + "'. Available tools: " + names;
  }

  const Agent& agent_;
  const AgentOptions& o_;
  RunOptions& run_;
  RunStats local_;
  RunStats& st_;
  RunContext ctx_;
  json::array messages_;
  std::vector<std::size_t> sizes_;
  std::size_t head_ = 0;
  std::vector<int> spent_;  // per toolset
  int spent_unknown_ = 0;
  int output_spent_ = 0;
};

// The coroutine frame owns the prompt and the options, and Run refers to those options. The agent
// and whatever `deps` points to are held only by reference, so the caller must keep both alive
// until the run has finished.
asio::awaitable<RunResult> Agent::run_erased(std::string prompt, const void* deps,
                                             std::type_index deps_type,
                                             RunOptions options) const {
  Run run(*this, std::move(prompt), deps, deps_type, options);
  asio::awaitable<RunResult> result = run.go();
  co_return co_await std::move(result);
}

}  // namespace vexmoor::agent::llm
