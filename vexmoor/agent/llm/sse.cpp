/*
 * Cuts incoming bytes into lines and folds those lines into events. `feed` finds the line ends and
 * passes each finished line to `line`, which gathers fields until an empty line sends the event to
 * the sink. An unfinished line, an open event and a trailing CR stay in members between calls, so
 * pieces must be fed in stream order.
 */
#include "vexmoor/agent/llm/sse.hpp"

#include <stdexcept>

namespace vexmoor::agent::llm {

void SseParser::feed(std::string_view bytes, const Sink& on_event) {
  std::size_t i = 0;
  if (after_cr_ && !bytes.empty()) {
    // The LF of a CR LF that was split between two pieces.
    if (bytes[0] == '\n') i = 1;
    after_cr_ = false;
  }
  while (i < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      if (line_.size() + (bytes.size() - i) > max_)
        throw std::length_error("event-stream line over the size limit");
      line_.append(bytes.substr(i));
      return;
    }
    std::string_view piece = bytes.substr(i, end - i);
    // The same limit whether the line came whole or in pieces.
    if (line_.size() + piece.size() > max_)
      throw std::length_error("event-stream line over the size limit");
    if (line_.empty()) {
      line(piece, on_event);
    } else {
      line_.append(piece);
      std::string whole = std::move(line_);
      line_.clear();
      line(whole, on_event);
    }
    if (bytes[end] == '\r') {
      if (end + 1 < bytes.size()) {
        i = end + (bytes[end + 1] == '\n' ? 2 : 1);
      } else {
        // This line is already handled; without the flag, an LF opening the next piece would read
        // as an empty line and end the event early.
        after_cr_ = true;
        i = end + 1;
      }
    } else {
      i = end + 1;
    }
  }
}

void SseParser::line(std::string_view text, const Sink& on_event) {
  if (text.empty()) {
    if (has_data_) {
      SseEvent ev;
      ev.event = event_.empty() ? "message" : std::move(event_);
      ev.data = std::move(data_);
      // Copied, not moved: the id carries over to later events until another id line replaces it.
      ev.id = id_;
      event_.clear();
      data_.clear();
      has_data_ = false;
      on_event(std::move(ev));
    } else {
      event_.clear();
    }
    return;
  }
  if (text.front() == ':') return;  // comment
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The 1 counts the joining LF. With `max_` 10 and 5 bytes held, a 4-byte value fits (5+4+1 =
    // 10) and a 5-byte one throws.
    if (data_.size() + value.size() + 1 > max_)
      throw std::length_error("event-stream event over the size limit");
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  }
  // "retry" and unknown fields are ignored.
}

}  // namespace vexmoor::agent::llm
