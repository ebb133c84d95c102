/*
 * Turns a caught failure into text and passes it to the installed sink, or to standard error when
 * there is none. The sink is an atomic pointer, so it can be replaced while other threads report.
 */
#include "vexmoor/platform/dropped.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vexmoor::platform {

namespace {

std::atomic<DroppedSink> g_sink{nullptr};

// Rethrowing is how the type behind an `exception_ptr` is reached.
std::string text_of(const std::exception_ptr& failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a failure that is no std::exception";
  }
}

}  // namespace

void set_dropped_sink(DroppedSink sink) { g_sink.store(sink); }

void report_dropped(std::string_view where, std::exception_ptr failure) noexcept {
  try {
    const std::string what = text_of(failure);
    if (DroppedSink sink = g_sink.load()) return sink(where, what);
    // The precision bounds the output, since a `string_view` need not end in NUL.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
  } catch (...) {
    // Out of memory while saying it: nothing is left to say it with.
    std::fputs("a failure was let go and could not be said\n", stderr);
  }
}

}  // namespace vexmoor::platform
