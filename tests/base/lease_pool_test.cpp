#include "vexmoor/base/lease_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vexmoor {
namespace {

struct Counted {
  static inline int alive = 0;
  int uses = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

TEST(LeasePool, HandsOutOneObjectPerCallerAndReusesReturnedOnes) {
  {
    LeasePool<Counted> pool;
    Counted* first = nullptr;
    {
      auto a = pool.take();
      auto b = pool.take();
      EXPECT_NE(&*a, &*b);  // two callers at once: two objects
      first = &*a;
      a->uses = 1;
      EXPECT_EQ(pool.idle_count(), 0u);
    }
    EXPECT_EQ(pool.idle_count(), 2u);
    EXPECT_EQ(Counted::alive, 2);
    // The last one given back comes first; its state is kept.
    auto c = pool.take();
    auto d = pool.take();
    EXPECT_TRUE(&*c == first || &*d == first);
    EXPECT_EQ(Counted::alive, 2);
  }
  EXPECT_EQ(Counted::alive, 0);  // the pool owns and frees them
}

TEST(LeasePool, ObjectsOutliveTheThreadsThatUsedThem) {
  LeasePool<Counted> pool;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) pool.take()->uses++;
    });
  for (auto& t : threads) t.join();
  // Every thread has ended; what they used is still there, whole.
  EXPECT_GE(pool.idle_count(), 1u);
  EXPECT_LE(pool.idle_count(), 4u);
  int uses = 0;
  std::vector<LeasePool<Counted>::Lease> all;
  while (pool.idle_count() > 0) all.push_back(pool.take());
  for (auto& l : all) uses += l->uses;
  EXPECT_EQ(uses, 400);
}

}  // namespace
}  // namespace vexmoor
