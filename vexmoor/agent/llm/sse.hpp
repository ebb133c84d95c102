// Server-sent events, read from bytes as they arrive.
//
// Follows the event-stream format: lines end with LF, CR LF or CR (also
// when the two bytes of CR LF arrive in separate pieces); a line starting
// with ":" is a comment; "field: value" loses one blank after the colon;
// several "data" lines join with LF; an empty line ends the event, and an
// event without data is dropped. An event still open when the stream ends
// is not delivered.
//
//   SseParser p;
//   p.feed("data: {\"a\":1}\n\ndata: [DO", on_event);  // one event
//   p.feed("NE]\n\n", on_event);                         // data "[DONE]"
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vexmoor::agent::llm {

struct SseEvent {
  std::string event;  // "message" unless the stream named it
  std::string data;
  std::string id;
};

class SseParser {
 public:
  using Sink = std::function<void(SseEvent&&)>;

  // Events (or one line) larger than `max_event_bytes` throw
  // std::length_error from feed.
  explicit SseParser(std::size_t max_event_bytes = 4u << 20) : max_(max_event_bytes) {}

  void feed(std::string_view bytes, const Sink& on_event);
  // True when bytes of an unfinished line or event are held.
  bool mid_event() const { return !line_.empty() || has_data_ || !event_.empty(); }

 private:
  void line(std::string_view text, const Sink& on_event);

  std::size_t max_;
  std::string line_;
  bool after_cr_ = false;
  std::string event_;
  std::string data_;
  std::string id_;
  bool has_data_ = false;
};

}  // namespace vexmoor::agent::llm
