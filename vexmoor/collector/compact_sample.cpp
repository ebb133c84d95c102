/*
 * Stores samples compactly by sharing repeated texts and reusing buffers. Name points to a counted
 * node in one process-wide pool; CompactProcess and CompactSample copy a record into such names
 * and can expand it again. SampleRing overwrites its slots in turn and passes the newest entry as
 * a hint, so unchanged texts skip the pool's lock. The pool does its own locking, but the ring has
 * none, so sharing a ring between threads needs a lock outside.
 */
#include "vexmoor/collector/compact_sample.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "vexmoor/base/json_read.hpp"

namespace vexmoor::collector {

// ---------------------------------------------------------------- Name

struct Name::Node {
  // Number of Name objects that point here. It reaches zero only under the pool's lock.
  std::atomic<std::uint32_t> refs{0};
  std::string text;
};

namespace {

struct Pool {
  std::mutex m;
  // Keys view the node's own text; nodes never move.
  std::unordered_map<std::string_view, Name::Node*> index;
};

Pool& pool() {
  // Never destroyed: names held by static objects may outlive it.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

// Empty text gets no node. A node found under the lock is still alive, because the last holder
// needs that same lock to delete it.
Name::Name(std::string_view text) {
  if (text.empty()) return;
  Pool& p = pool();
  std::lock_guard lk(p.m);
  if (auto it = p.index.find(text); it != p.index.end()) {
    node_ = it->second;
    node_->refs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* n = new Node;
  n->text.assign(text);
  n->refs.store(1, std::memory_order_relaxed);
  p.index.emplace(std::string_view(n->text), n);
  node_ = n;
}

// Needs no lock: the source name holds a count itself, so the node cannot vanish during the copy.
Name::Name(const Name& o) noexcept : node_(o.node_) {
  if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

Name& Name::operator=(const Name& o) noexcept {
  if (node_ == o.node_) return *this;
  if (o.node_) o.node_->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  node_ = o.node_;
  return *this;
}

Name& Name::operator=(Name&& o) noexcept {
  // Without this check a self-move would release the node and then take back a null pointer.
  if (this == &o) return *this;
  release();
  node_ = o.node_;
  o.node_ = nullptr;
  return *this;
}

void Name::release() noexcept {
  Node* n = node_;
  if (!n) return;
  node_ = nullptr;
  // Only a count that reaches zero needs the lock: a holder can copy its
  // name without it, but only the pool hands out a node that nobody holds.
  std::uint32_t old = n->refs.load(std::memory_order_relaxed);
  while (old > 1)
    if (n->refs.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel)) return;
  Pool& p = pool();
  std::lock_guard lk(p.m);
  // The count is tested again because another thread may have interned the same text before the
  // lock was taken. Then it goes from 2 to 1 and the node stays.
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Erase before delete, since the index key views the node's text.
    p.index.erase(std::string_view(n->text));
    delete n;
  }
}

Name Name::of(std::string_view text, const Name* hint) {
  if (hint && hint->view() == text) return *hint;
  return Name(text);
}

// The view stays valid only while some Name still holds the node.
std::string_view Name::view() const {
  return node_ ? std::string_view(node_->text) : std::string_view();
}

std::size_t Name::interned_count() {
  Pool& p = pool();
  std::lock_guard lk(p.m);
  return p.index.size();
}

// ---------------------------------------------------------------- entries

void CompactProcess::assign(const ProcessSnap& p, const CompactProcess* hint) {
  pid = p.pid;
  cpu = p.cpu;
  rss = p.rss;
  hung = p.hung;
  // Tries the cheapest source first: the text already in this entry, then the hint's, then the
  // pool. The other texts follow the same path.
  if (!(name == p.name)) name = Name::of(p.name, hint ? &hint->name : nullptr);
  if (!(status == p.status)) status = Name::of(p.status, hint ? &hint->status : nullptr);
  if (!(user == p.user)) user = Name::of(p.user, hint ? &hint->user : nullptr);
  if (!(command == p.command)) command = Name::of(p.command, hint ? &hint->command : nullptr);
  if (!(protection == p.protection))
    protection = Name::of(p.protection, hint ? &hint->protection : nullptr);
}

ProcessSnap CompactProcess::expand() const {
  ProcessSnap p;
  p.pid = pid;
  p.name = name.str();
  p.cpu = cpu;
  p.rss = rss;
  p.status = status.str();
  p.hung = hung;
  p.user = user.str();
  p.command = command.str();
  p.protection = protection.str();
  return p;
}

void CompactSample::assign(const Sample& s, const CompactSample* hint) {
  ts = s.ts;
  cpu = s.cpu;
  ram_percent = s.ram_percent;
  ram_used_bytes = s.ram_used_bytes;
  ram_total_bytes = s.ram_total_bytes;
  disk_percent = s.disk_percent;
  disk_read_bps = s.disk_read_bps;
  disk_write_bps = s.disk_write_bps;
  disk_util = s.disk_util;
  idle_seconds = s.idle_seconds;
  system = s.system;
  hung_pids.assign(s.hung_pids.begin(), s.hung_pids.end());
  processes_ts = s.processes_ts;
  // Entries that remain keep their old names, which the assignment below can reuse. The hint may
  // have fewer processes, so places beyond its end get none.
  processes.resize(s.processes.size());
  const std::size_t lent = hint ? hint->processes.size() : 0;
  for (std::size_t i = 0; i < s.processes.size(); ++i)
    processes[i].assign(s.processes[i], i < lent ? &hint->processes[i] : nullptr);
  if (s.extra.empty())
    extra_json.clear();
  else
    extra_json = dump_json(s.extra);
}

Sample CompactSample::expand() const {
  Sample s;
  s.ts = ts;
  s.cpu = cpu;
  s.ram_percent = ram_percent;
  s.ram_used_bytes = ram_used_bytes;
  s.ram_total_bytes = ram_total_bytes;
  s.disk_percent = disk_percent;
  s.disk_read_bps = disk_read_bps;
  s.disk_write_bps = disk_write_bps;
  s.disk_util = disk_util;
  s.idle_seconds = idle_seconds;
  s.system = system;
  s.hung_pids = hung_pids;
  s.processes_ts = processes_ts;
  s.processes.reserve(processes.size());
  for (const CompactProcess& p : processes) s.processes.push_back(p.expand());
  // Text that does not parse to an object leaves `extra` empty rather than failing the expansion.
  if (!extra_json.empty())
    if (auto v = parse_json(extra_json); v && v->is_object()) s.extra = std::move(v->get_object());
  return s;
}

// ---------------------------------------------------------------- ring

SampleRing::SampleRing(std::size_t capacity) : capacity_(capacity) {
  // With no capacity, push_back would take the ring for full and write to a slot that does not
  // exist.
  if (capacity_ == 0) throw std::invalid_argument("a sample ring needs room for one sample");
}

// The capacity grows with the list so that no sample is dropped: 300 samples give room for 300,
// while 10 still give RING_MAX.
SampleRing::SampleRing(std::initializer_list<Sample> samples)
    : SampleRing(std::max(RING_MAX, samples.size())) {
  for (const Sample& s : samples) push_back(s);
}

// Copies the compact entries directly, sharing their names, without expanding them to full
// samples.
SampleRing::SampleRing(const_iterator first, const_iterator last)
    : SampleRing(std::max<std::size_t>(RING_MAX, static_cast<std::size_t>(last - first))) {
  slots_.assign(first, last);
  size_ = slots_.size();
}

void SampleRing::push_back(const Sample& s) {
  const CompactSample* hint = empty() ? nullptr : &back();
  if (size_ == capacity_) {
    // Full: the oldest entry's buffers take the new sample.
    CompactSample& slot = slots_[head_];
    slot.assign(s, hint);
    // In a full ring of three holding a, b, c, the sample d replaces a in slot 0 and the head
    // moves to 1, so it reads b, c, d.
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    return;
  }
  // pop_front leaves used slots behind. With three slots, head 1 and size 2, the new sample goes
  // to slot 0.
  if (size_ < slots_.size()) {
    (*this)[size_].assign(s, hint);
    ++size_;
    return;
  }
  // Still filling: make room at the logical end first.
  if (head_ != 0) {
    // Slots d, b, c with head 1 become b, c, d. Appending e without this would read b, c, e, d.
    // The entries move, so the hint is taken anew.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_),
                slots_.end());
    head_ = 0;
    hint = &slots_[size_ - 1];
  }
  if (slots_.capacity() < capacity_) {
    // One allocation for the whole ring; the hint must survive it.
    std::size_t hint_at = hint ? size_ - 1 : 0;
    slots_.reserve(capacity_);
    if (hint) hint = &slots_[hint_at];
  }
  // The room is already reserved, so this does not reallocate and the hint stays valid.
  slots_.emplace_back().assign(s, hint);
  ++size_;
}

// The dropped entry stays in its slot, and its names stay interned, until the slot is overwritten
// or the ring is cleared or destroyed.
void SampleRing::pop_front() {
  if (empty()) return;
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  --size_;
  if (size_ == 0) head_ = 0;
}

void SampleRing::clear() {
  slots_.clear();
  // The head must return to 0 along with the emptied slots, or the next push_back would rotate
  // from beyond their end.
  head_ = 0;
  size_ = 0;
}

}  // namespace vexmoor::collector
