/*
 * Turns log calls into single output lines and forwards serious records to an optional error
 * reporter. A record goes through Logger::log, which filters by level, hands errors to the
 * reporter and then, under the line lock, picks the JSON output, the root handlers or plain
 * standard error. Two process-wide states with separate locks back this, one for output and one
 * for the reporter with its factory and DSN. The factory has to be installed before setup_logging
 * for that call to build a reporter. Failures enter a record as text, unwound through their nested
 * causes.
 */
#include "vexmoor/base/observability.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "vexmoor/base/ids.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/dropped.hpp"

namespace vexmoor::observability {

namespace json = boost::json;

namespace {

struct State {
  std::mutex mu;  // one whole line at a time
  bool ready = false;
  Level threshold = Level::info;
  std::function<void(std::string_view)> sink;
  std::vector<std::function<void(const LogRecord&)>> root_handlers;
};

State& state() {
  static State* s = new State();  // alive for loggers used during exit
  return *s;
}

// Mirrors State::ready so that log can filter without taking the lock. The release store in
// setup_logging comes after the write of the threshold, so a thread that loads true here also sees
// that threshold.
std::atomic<bool> g_ready{false};

// The error reporter lives apart from the logging state so that a reporter
// is never called under the line lock.
struct Reporting {
  std::mutex mu;
  ErrorReporterFactory factory;
  std::shared_ptr<ErrorReporter> reporter;
  std::string dsn;  // the reporter's
};

Reporting& reporting() {
  static Reporting* r = new Reporting();  // alive for reports made during exit
  return *r;
}

// Returns a shared copy, so the caller can use the reporter without holding the lock, and it stays
// alive if another thread swaps it out meanwhile.
std::shared_ptr<ErrorReporter> active_reporter() {
  Reporting& r = reporting();
  std::lock_guard lock(r.mu);
  return r.reporter;
}


// Replaces bytes that are not valid UTF-8 with U+FFFD so that every line is
// valid JSON text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead such as 0xFF.
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && n > 1) {
      // Smallest code point for each length, indexed by n, to refuse overlong forms: C0 80 decodes
      // to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused as well.
      static constexpr std::uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < mins[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the claimed length, so that a valid character right after a broken
      // lead is kept. C0 80 therefore becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

bool in_package(std::string_view name) {
  // The dot matters: "vexmoor.x" is inside the package, "vexmoorx" is not.
  return name == "vexmoor" || name.rfind("vexmoor.", 0) == 0;
}

void write_plain_stderr(const LogRecord& r) {
  std::string line = std::string(level_name(r.level)) + ": " + r.logger + ": " + r.msg;
  if (!r.exc.empty()) line += " (" + r.exc + ")";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free as the deleter. If it fails, the raw name
  // is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::critical: return "critical";
  }
  return "info";
}

std::string format_json_line(const LogRecord& r) {
  // Boost.JSON objects keep insertion order, so the order of the assignments below is the order of
  // the members in the line.
  json::object o;
  o["ts"] = r.ts;
  o["level"] = level_name(r.level);
  o["msg"] = valid_utf8(r.msg);
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = valid_utf8(v);
  };
  add("uid", r.fields.uid);
  add("turn_id", r.fields.turn_id);
  add("debit_id", r.fields.debit_id);
  add("source", r.fields.source);
  add("event", r.fields.event);
  add("exc", r.exc);
  return dump_json(o);
}

void Logger::log(Level level, std::string_view msg, const Fields& fields,
                 std::string_view exc) const {
  State& s = state();
  bool pkg = in_package(name_);
  // An early exit for package loggers after setup. Before setup, debug and info records pass this
  // test and are dropped at the end, where only warnings and above are printed.
  if (pkg && g_ready.load(std::memory_order_acquire) && level < s.threshold) return;
  LogRecord r{unix_now(), level, name_, std::string(msg), fields, std::string(exc)};
  if (level >= Level::error) {
    // Applies to loggers inside and outside the package, and before setup too if a reporter
    // exists.
    if (auto reporter = active_reporter()) reporter->capture(r);
  }
  // The sink and the root handlers run while this non-recursive mutex is held, so they must not
  // log, nor call set_sink or add_root_handler: the thread would wait for itself.
  std::lock_guard lock(s.mu);
  if (pkg && s.ready) {
    std::string line = format_json_line(r);
    line += '\n';
    if (s.sink) {
      s.sink(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return;
  }
  if (!pkg && !s.root_handlers.empty()) {
    for (auto& h : s.root_handlers) h(r);
    return;
  }
  if (level >= Level::warning) write_plain_stderr(r);
}

void Logger::exception(std::string_view msg, std::exception_ptr e, const Fields& f) const {
  log(Level::error, msg, f, e ? exception_text(e) : std::string());
}

void Logger::dropped(std::string_view why, std::exception_ptr e, const Fields& f) const {
  log(Level::warning, why, f, e ? exception_text(e) : std::string());
}

Logger get_logger(std::string_view name) {
  if (name.empty() || in_package(name)) return Logger(name.empty() ? "vexmoor" : std::string(name));
  return Logger("vexmoor." + std::string(name));
}

void setup_logging() {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.ready) {
      s.ready = true;
      s.threshold = Level::info;
      g_ready.store(true, std::memory_order_release);
    }
  }
  // What the platform layer lets go (it has no logger of its own).
  platform::set_dropped_sink([](std::string_view where, std::string_view what) {
    get_logger("platform").log(Level::warning, where, {}, what);
  });
  // Called after the line lock is released, since a factory may log. It runs on repeated setup
  // calls too, so a changed SENTRY_DSN is picked up then.
  init_error_reporting();
}

bool logging_ready() { return g_ready.load(std::memory_order_acquire); }

void set_sink(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void add_root_handler(std::function<void(const LogRecord&)> handler) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.root_handlers.push_back(std::move(handler));
}

void log_event(const EventArgs& a) {
  static const Logger logger("vexmoor.events");
  logger.info(a.event, Fields{std::string(a.uid), std::string(a.turn_id), std::string(a.debit_id),
                              std::string(a.source), std::string(a.event)});
}

void set_error_reporter_factory(ErrorReporterFactory factory) {
  Reporting& r = reporting();
  std::lock_guard lock(r.mu);
  // Takes effect at the next init_error_reporting, except that a reporter already running for the
  // same DSN is kept and the new factory is not called.
  r.factory = std::move(factory);
}

bool init_error_reporting() {
  const std::string raw = platform::get_env("SENTRY_DSN").value_or("");
  const std::string dsn(text::trim_ascii(raw));
  Reporting& r = reporting();
  ErrorReporterFactory factory;
  {
    std::lock_guard lock(r.mu);
    // Set up again with the same address: the running reporter stays.
    if (r.reporter && !dsn.empty() && dsn == r.dsn && r.factory) return true;
    factory = r.factory;
  }
  // Built outside the lock: a factory may log (never at error level).
  std::shared_ptr<ErrorReporter> made = dsn.empty() || !factory ? nullptr : factory(dsn);
  // Outlives the lock scope below, so a replaced reporter is released, and possibly destroyed,
  // with the mutex free.
  std::shared_ptr<ErrorReporter> old;
  {
    std::lock_guard lock(r.mu);
    // When the DSN is blank, no factory is set or the factory returns null, this stores null and
    // so switches reporting off.
    old = std::exchange(r.reporter, made);
    r.dsn = made ? dsn : std::string();
  }
  return made != nullptr;
}

bool error_reporting_enabled() { return active_reporter() != nullptr; }

void stop_error_reporting() {
  Reporting& r = reporting();
  // Declared before the lock and therefore destroyed after it, which keeps the reporter's
  // destructor out of the locked region.
  std::shared_ptr<ErrorReporter> old;
  std::lock_guard lock(r.mu);
  old = std::exchange(r.reporter, nullptr);
  r.dsn.clear();
}

void report_unhandled(std::string_view where, std::exception_ptr e) {
  const std::string msg = "Unhandled failure: " + std::string(where);
  const std::string exc = e ? exception_text(e) : std::string();
  if (logging_ready()) {
    static const Logger logger("vexmoor");
    logger.log(Level::critical, msg, {}, exc);  // written and reported
  } else if (auto reporter = active_reporter()) {
    // Before set-up the caller prints its own message; only report.
    reporter->capture(LogRecord{unix_now(), Level::critical, "vexmoor", msg, {}, exc});
  }
}

void flush_error_reports(double timeout_s) {
  if (auto reporter = active_reporter()) reporter->flush(timeout_s);
}

std::string exception_kind(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // Through a reference to a polymorphic type, typeid yields the type actually thrown, not
    // std::exception.
    return demangle(typeid(ex).name());
  } catch (...) {
    // Covers thrown values outside std::exception: after `throw 42` the result is "int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : std::string("unknown");
  }
}

std::string exception_text(std::exception_ptr e) {
  std::string out;
  // The limit of 16 levels bounds the text for very deep chains.
  for (int depth = 0; e && depth < 16; ++depth) {
    if (depth) out += "; caused by ";
    std::exception_ptr next;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out += exception_kind(e) + ": " + ex.what();
      // Finds the nested_exception base that std::throw_with_nested adds. Without one, next stays
      // null and the chain ends here.
      if (auto* n = dynamic_cast<const std::nested_exception*>(&ex)) next = n->nested_ptr();
    } catch (...) {
      out += exception_kind(e);
    }
    e = next;
  }
  return out;
}

}  // namespace vexmoor::observability
