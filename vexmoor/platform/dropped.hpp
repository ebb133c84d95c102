// Failures the platform layer catches where it may not pass them on (a
// window procedure or a C callback that must not unwind, a best-effort file
// grant) are said here, with where they were let go. The logging installs
// the sink at start (observability::setup_logging); until then, and without
// one, the line goes to standard error.
#pragma once

#include <exception>
#include <string_view>

namespace vexmoor::platform {

// Receives (where, the failure's text); called on the failing thread.
using DroppedSink = void (*)(std::string_view where, std::string_view what);
void set_dropped_sink(DroppedSink sink);

// Says the failure (by default the one being handled) and `where`, the
// reason it is let go. Never throws.
void report_dropped(std::string_view where,
                    std::exception_ptr failure = std::current_exception()) noexcept;

}  // namespace vexmoor::platform
