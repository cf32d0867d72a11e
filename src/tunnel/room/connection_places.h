#pragma once
// The forwarding connections of all tunnels together. Each costs the process two descriptors (the
// client's socket and the local server's), and a file while an answer is served, so the process
// bounds them to a share of its open-file limit, beside the local servers' budget for other
// clients and what the daemon needs for its own files, cloud calls and children. Each forwarding
// client (one tunnel connection) holds at most an even part of them among the clients that exist,
// so tunnels whose brokers stall leave the others their places. A connection that finds no place
// waits for one.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::tunnel {

class ConnectionPlaces;

// One forwarding client's part of the places. It leaves when it goes.
class PlaceHolder {
 public:
  PlaceHolder(std::shared_ptr<ConnectionPlaces> places, std::function<void()> shed);
  ~PlaceHolder();
  PlaceHolder(const PlaceHolder&) = delete;
  PlaceHolder& operator=(const PlaceHolder&) = delete;

  // A place for one connection, at once when it fits (none waits before it that fits, the process
  // and this client are below their bounds), giving none; else queues `ready` and gives its
  // ticket. `ready` runs, on the thread that gave a place back, once the place is taken for it.
  std::optional<std::uint64_t> take_or_wait(std::function<void()> ready);
  // Withdraws a waiter; false when its place was taken for it meanwhile (it then holds it).
  bool withdraw(std::uint64_t ticket);
  // True while this client holds more than its part: a connection it no longer uses is let go.
  bool over_share() const;
  std::size_t held() const;

 private:
  friend class ConnectionPlaces;
  friend class ConnectionPlace;
  std::shared_ptr<ConnectionPlaces> places_;
  std::function<void()> shed_;  // lets go of connections it keeps unused; any thread
  // Changed under the places' lock; read without it where a look a moment old does.
  std::atomic<std::size_t> held_ = 0;
};

// One connection's place; given back when it goes.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  explicit ConnectionPlace(std::shared_ptr<PlaceHolder> holder) : holder_(std::move(holder)) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ~ConnectionPlace();

 private:
  void give_back();
  std::shared_ptr<PlaceHolder> holder_;
};

class ConnectionPlaces : public std::enable_shared_from_this<ConnectionPlaces> {
 public:
  explicit ConnectionPlaces(std::size_t capacity) : capacity_(capacity), share_now_(std::max<std::size_t>(capacity, 1)) {}

  // The process's places: an eighth of the soft open-file limit, read on first use.
  static const std::shared_ptr<ConnectionPlaces>& process();

  // A new client's part; `shed` is asked to let go of connections it keeps unused while the
  // client holds more than its part and another waits for a place.
  std::shared_ptr<PlaceHolder> join(std::function<void()> shed);

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  // The most one client holds: an even part among the clients, at least one.
  std::size_t share() const;

 private:
  friend class PlaceHolder;
  friend class ConnectionPlace;
  struct Waiter {
    std::uint64_t ticket;
    PlaceHolder* holder;
    std::function<void()> ready;
  };
  std::size_t share_locked() const;
  bool fits_locked(const PlaceHolder& holder) const;
  void leave(PlaceHolder& holder);
  void give_back(PlaceHolder& holder);
  // Grants, in order, every waiter that now fits; under the lock.
  void grant_fitting(std::vector<std::function<void()>>& granted);
  // The shedding of the clients over their part, while one waits that the process's bound holds
  // back; under the lock.
  void collect_shedding(std::vector<std::function<void()>>& shedding);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::vector<PlaceHolder*> holders_;
  std::atomic<std::size_t> share_now_;  // share_locked(), kept as the clients come and go
  std::uint64_t next_ticket_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace velk::tunnel
