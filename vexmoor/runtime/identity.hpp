// Who is signed in. The fields travel as one value, replaced whole under one
// lock, so a reader never pairs one user's token with another's uid.
//
// Threads: any (worker threads record sign-ins, the loop reads).
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace vexmoor {

struct Identity {
  std::string uid;
  std::string email;
  std::string name;
  std::string id_token;
  bool signed_in() const { return !uid.empty(); }
};

class IdentityState {
 public:
  Identity get() const;
  void set(Identity id);
  void clear() { set(Identity{}); }

  // The billing turn key of the running investigation.
  std::string turn_key() const;
  void set_turn_key(std::string key);

  // Users whose mirrored activity has been pulled (or whose pull failed) in
  // their current database.
  bool hydrated(const std::string& uid) const;
  void mark_hydrated(const std::string& uid);
  void forget_hydrated(const std::string& uid);

  // One sign-in change at a time (held across a database switch).
  std::mutex& change_mutex() const { return change_mu_; }

 private:
  mutable std::mutex mu_;
  Identity id_;
  std::string turn_key_;
  std::set<std::string> hydrated_;
  mutable std::mutex change_mu_;
};

}  // namespace vexmoor
