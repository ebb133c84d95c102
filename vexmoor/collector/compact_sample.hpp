// The compact form in which the ring of recent samples, the memory tracker
// and the rollup buffer keep samples: fixed numeric fields, process entries
// with interned names, and buffers that are reserved once and reused as the
// ring wraps. A full `Sample` (and so its JSON) is made from an entry only
// when someone asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor::collector {

inline constexpr std::size_t RING_MAX = 240;

// An interned text: every distinct text is stored once for the whole
// process and shared by count. Copying a Name costs one atomic increment;
// making one from text looks it up under a lock. Safe to use from any
// thread.
class Name {
 public:
  Name() = default;
  explicit Name(std::string_view text);
  Name(const Name& o) noexcept;
  Name(Name&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
  Name& operator=(const Name& o) noexcept;
  Name& operator=(Name&& o) noexcept;
  ~Name() { release(); }

  // `text` interned, reusing `hint` when it already holds that text (the
  // usual case: the same process at the same place as a second ago).
  static Name of(std::string_view text, const Name* hint = nullptr);

  std::string_view view() const;
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Name& a, const Name& b) {
    return a.node_ == b.node_ || a.view() == b.view();
  }
  friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.view(); }

  // Distinct texts currently interned (for tests and benchmarks).
  static std::size_t interned_count();

  struct Node;

 private:
  void release() noexcept;
  Node* node_ = nullptr;  // null: the empty text
};

struct CompactProcess {
  std::int64_t pid = 0;
  double cpu = 0.0;
  std::int64_t rss = 0;
  Name name;
  Name status;
  bool hung = false;
  Name user;
  Name command;
  Name protection;

  CompactProcess() = default;
  CompactProcess(const ProcessSnap& p) { assign(p); }

  // Overwrites this entry in place; `hint` is the entry that held the place
  // before (its names are reused when the texts agree).
  void assign(const ProcessSnap& p, const CompactProcess* hint = nullptr);
  ProcessSnap expand() const;
};

struct CompactSample {
  double ts = 0.0;
  double cpu = 0.0;
  double ram_percent = 0.0;
  std::int64_t ram_used_bytes = 0;
  std::int64_t ram_total_bytes = 0;
  double disk_percent = 0.0;
  double disk_read_bps = 0.0;
  double disk_write_bps = 0.0;
  double disk_util = 0.0;
  double idle_seconds = 0.0;
  SystemFigures system;
  std::vector<std::int64_t> hung_pids;
  std::vector<CompactProcess> processes;
  double processes_ts = 0.0;
  // The collector's extra readings as compact JSON text; empty when none.
  std::string extra_json;

  CompactSample() = default;
  explicit CompactSample(const Sample& s) { assign(s); }

  // Overwrites this entry in place, keeping the capacity of its buffers;
  // `hint` (the previous newest entry) lends its interned names.
  void assign(const Sample& s, const CompactSample* hint = nullptr);
  // The full record again, equal to the one that was assigned.
  Sample expand() const;
  operator Sample() const { return expand(); }
};

// The last `capacity` samples, oldest first, in a circular buffer of compact
// entries that is allocated as it first fills and then overwritten in place.
// Reads like a sequence of CompactSample (index 0 is the oldest).
class SampleRing {
 public:
  template <bool Const>
  class basic_iterator;
  using value_type = CompactSample;

  explicit SampleRing(std::size_t capacity = RING_MAX);
  SampleRing(std::initializer_list<Sample> samples);
  SampleRing(basic_iterator<true> first, basic_iterator<true> last);

  // Appends the sample; when full the oldest entry is dropped first.
  void push_back(const Sample& s);
  void pop_front();
  void clear();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }

  const CompactSample& operator[](std::size_t i) const { return slots_[index(i)]; }
  CompactSample& operator[](std::size_t i) { return slots_[index(i)]; }
  const CompactSample& front() const { return (*this)[0]; }
  const CompactSample& back() const { return (*this)[size_ - 1]; }
  CompactSample& front() { return (*this)[0]; }
  CompactSample& back() { return (*this)[size_ - 1]; }

  template <bool Const>
  class basic_iterator {
    using Ring = std::conditional_t<Const, const SampleRing, SampleRing>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = CompactSample;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const CompactSample*, CompactSample*>;
    using reference = std::conditional_t<Const, const CompactSample&, CompactSample&>;

    basic_iterator() = default;
    basic_iterator(Ring* r, std::size_t i) : ring_(r), i_(i) {}
    // A mutable iterator reads as a const one.
    operator basic_iterator<true>() const requires(!Const) { return {ring_, i_}; }

    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    reference operator[](difference_type n) const { return *(*this + n); }
    basic_iterator& operator++() { ++i_; return *this; }
    basic_iterator operator++(int) { auto t = *this; ++i_; return t; }
    basic_iterator& operator--() { --i_; return *this; }
    basic_iterator operator--(int) { auto t = *this; --i_; return t; }
    basic_iterator& operator+=(difference_type n) {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
      return *this;
    }
    basic_iterator& operator-=(difference_type n) { return *this += -n; }
    friend basic_iterator operator+(basic_iterator a, difference_type n) { return a += n; }
    friend basic_iterator operator+(difference_type n, basic_iterator a) { return a += n; }
    friend basic_iterator operator-(basic_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      return a.ring_ == b.ring_ && a.i_ == b.i_;
    }
    friend auto operator<=>(const basic_iterator& a, const basic_iterator& b) {
      return a.i_ <=> b.i_;
    }

   private:
    Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }

 private:
  std::size_t index(std::size_t i) const {
    std::size_t k = head_ + i;
    return k >= slots_.size() ? k - slots_.size() : k;
  }

  std::size_t capacity_;
  std::vector<CompactSample> slots_;  // grows to capacity_, then reused
  std::size_t head_ = 0;              // slot of the oldest entry
  std::size_t size_ = 0;
};

}  // namespace vexmoor::collector
