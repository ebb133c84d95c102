#include "vexmoor/agent/llm/sse.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vexmoor::agent::llm {
namespace {

std::vector<SseEvent> feed_in_pieces(std::string_view stream, std::size_t piece) {
  SseParser p;
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < stream.size(); i += piece)
    p.feed(stream.substr(i, piece), [&](SseEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

TEST(Sse, RecordsSplitAtEveryByteGiveTheSameEvents) {
  const std::string stream =
      ": keep-alive comment\n"
      "data: {\"a\":1}\n\n"
      "event: note\r\n"
      "id: 7\r\n"
      "data: first line\r\n"
      "data:second line\r\n"
      "data:  two blanks\r\n\r\n"
      "retry: 1000\r"
      "data: cr only\r\r"
      "event: empty\n\n"
      "data\n\n"
      "data: [DONE]\n\n"
      "data: unfinished";
  const auto whole = feed_in_pieces(stream, stream.size());
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].event, "message");
  EXPECT_EQ(whole[0].data, "{\"a\":1}");
  EXPECT_EQ(whole[1].event, "note");
  EXPECT_EQ(whole[1].id, "7");
  EXPECT_EQ(whole[1].data, "first line\nsecond line\n two blanks");
  EXPECT_EQ(whole[2].data, "cr only");
  EXPECT_EQ(whole[2].event, "message");
  EXPECT_EQ(whole[2].id, "7");  // the last id stays
  EXPECT_EQ(whole[3].data, "");  // "data" without a colon is an empty data line
  EXPECT_EQ(whole[4].data, "[DONE]");

  for (std::size_t piece = 1; piece < 8; ++piece) {
    SCOPED_TRACE(piece);
    auto got = feed_in_pieces(stream, piece);
    ASSERT_EQ(got.size(), whole.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].event, whole[i].event);
      EXPECT_EQ(got[i].data, whole[i].data);
      EXPECT_EQ(got[i].id, whole[i].id);
    }
  }
  // Every two-way split, CR LF pairs torn apart included.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser p;
    std::vector<SseEvent> got;
    auto sink = [&](SseEvent&& e) { got.push_back(std::move(e)); };
    p.feed(std::string_view(stream).substr(0, cut), sink);
    p.feed(std::string_view(stream).substr(cut), sink);
    ASSERT_EQ(got.size(), whole.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, whole[i].data);
  }
}

TEST(Sse, UnfinishedEventIsHeldNotDelivered) {
  SseParser p;
  int n = 0;
  p.feed("data: half", [&](SseEvent&&) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(p.mid_event());
  p.feed("\n", [&](SseEvent&&) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(p.mid_event());
  p.feed("\n", [&](SseEvent&&) { ++n; });
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(p.mid_event());
}

TEST(Sse, OversizedEventOrLineThrows) {
  SseParser p(64);
  auto sink = [](SseEvent&&) {};
  EXPECT_THROW(p.feed(std::string(100, 'x'), sink), std::length_error);
  SseParser q(64);
  std::string many;
  for (int i = 0; i < 10; ++i) many += "data: 0123456789\n";
  EXPECT_THROW(q.feed(many, sink), std::length_error);
  // A line over the limit throws whether it arrives whole or in pieces.
  for (const std::string& line : {":" + std::string(70, 'c') + "\n",
                                  "event: " + std::string(60, 'e') + "\r\n",
                                  "data: " + std::string(60, 'd') + "\n\n"}) {
    SCOPED_TRACE(line);
    for (std::size_t piece : {line.size(), std::size_t{1}}) {
      SseParser r(64);
      EXPECT_THROW(
          for (std::size_t i = 0; i < line.size(); i += piece)
              r.feed(std::string_view(line).substr(i, piece), sink),
          std::length_error)
          << "in pieces of " << piece;
    }
  }
  // A line of exactly the limit is still read.
  SseParser fits(64);
  int n = 0;
  fits.feed("data: " + std::string(58, 'd') + "\n\n", [&](SseEvent&&) { ++n; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace vexmoor::agent::llm
