// Logging: one JSON object per line on standard output.
//
// Loggers are named in dots under "vexmoor" ("vexmoor.runtime",
// "vexmoor.billing.meter"). After `setup_logging()` their records at
// information level and above become JSON lines:
//   {"ts":1766239154.25,"level":"info","msg":"...","uid":"u1","event":"..."}
// with `ts`, `level`, `msg` first and then `uid`, `turn_id`, `debit_id`,
// `source`, `event` when not empty (and `exc`, a failure's text, last).
// Every line is written whole, from any thread.
//
// Records of loggers outside "vexmoor" (the desktop shell's plain log) go to
// the root handlers instead; without any, warnings and above go to standard
// error as plain text, as do "vexmoor" records before setup.
//
// Error reporting: base knows no transport. The program installs a reporter
// factory at start (the Sentry client of vexmoor/net/sentry.hpp); when
// SENTRY_DSN is set, `setup_logging()` builds a reporter from it, which then
// receives every record at error level and above and every unhandled failure.
// Without a factory or a DSN nothing is reported (silently).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexmoor::observability {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "debug", "info", "warning", "error", "critical".
std::string_view level_name(Level level);

// The named context fields of a record.
struct Fields {
  std::string uid;
  std::string turn_id;
  std::string debit_id;
  std::string source;
  std::string event;
};

struct LogRecord {
  double ts = 0;
  Level level = Level::info;
  std::string logger;
  std::string msg;
  Fields fields;
  std::string exc;  // text of an attached failure, or empty
};

// The JSON line of a record, without the line feed.
std::string format_json_line(const LogRecord& record);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view msg, const Fields& fields = {},
           std::string_view exc = {}) const;
  void debug(std::string_view msg, const Fields& f = {}) const { log(Level::debug, msg, f); }
  void info(std::string_view msg, const Fields& f = {}) const { log(Level::info, msg, f); }
  void warning(std::string_view msg, const Fields& f = {}) const { log(Level::warning, msg, f); }
  void error(std::string_view msg, const Fields& f = {}) const { log(Level::error, msg, f); }
  // Error level with the failure's text (kind, message and nested causes).
  void exception(std::string_view msg, std::exception_ptr e = std::current_exception(),
                 const Fields& f = {}) const;
  // Warning level with the failure's text: a failure caught and let go on
  // purpose, `why` saying why it may be (docs/ARCHITECTURE.md, "Errors").
  void dropped(std::string_view why, std::exception_ptr e = std::current_exception(),
               const Fields& f = {}) const;

 private:
  std::string name_;
};

// A logger; names without the "vexmoor" prefix get it ("runtime" ->
// "vexmoor.runtime"; "vexmoor" itself is the package logger).
Logger get_logger(std::string_view name);

// Installs the JSON handler on the package logger once (a second call adds
// nothing), sets information level, then initialises error reporting.
void setup_logging();
bool logging_ready();

// Replaces where the JSON handler writes (tests); an empty function writes to
// standard output again. The sink receives whole lines with the line feed.
void set_sink(std::function<void(std::string_view line)> sink);

// Root handlers: records of loggers outside "vexmoor".
void add_root_handler(std::function<void(const LogRecord&)> handler);

// One metering or lifecycle event, named arguments by designated initialiser:
//   log_event({.event = "debit_held", .uid = uid, .debit_id = id});
// Logged at information level with `msg` equal to the event.
struct EventArgs {
  std::string_view event;
  std::string_view uid;
  std::string_view turn_id;
  std::string_view debit_id;
  std::string_view source;
};
void log_event(const EventArgs& args);

// Receives error-level records. `capture` is called on the logging thread
// after the line is written and must never block: queue and return.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture(const LogRecord& record) = 0;
  // Waits at most `timeout_s` for queued reports to go out (before exiting).
  virtual void flush(double timeout_s) {}
};

// Builds a reporter from a DSN; nullptr when the DSN is not usable.
using ErrorReporterFactory = std::function<std::shared_ptr<ErrorReporter>(const std::string& dsn)>;
void set_error_reporter_factory(ErrorReporterFactory factory);

// Builds the reporter from SENTRY_DSN (as set now) with the installed
// factory, replacing any earlier one; returns whether a reporter is active.
bool init_error_reporting();
bool error_reporting_enabled();
// Drops the active reporter (tests; the program keeps its own to the end).
void stop_error_reporting();

// A failure nobody handled (the entry point's last catch, the terminate
// handler): logged at critical level with its text, so it is reported too.
void report_unhandled(std::string_view where, std::exception_ptr e = std::current_exception());
// Waits at most `timeout_s` for the active reporter's queue.
void flush_error_reports(double timeout_s);

// "Kind: message" of a failure, followed by its nested causes
// ("; caused by Kind: message").
std::string exception_text(std::exception_ptr e);
// The demangled type name of the failure.
std::string exception_kind(std::exception_ptr e);

}  // namespace vexmoor::observability
