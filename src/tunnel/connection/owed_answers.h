#pragma once
// The error answers a tunnel owes its broker (refusals, timeouts, failures), in the order they
// were made, each a record of a few bytes (which answer, its cost, its request id) until its turn
// to be written: the frames are built then, several to one write. A broker that sends thousands of
// requests while it reads nothing is owed their ids and little more.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "tunnel/room/budget.h"
#include "tunnel/wire/frame_writer.h"
#include "tunnel/wire/websocket_frame.h"

namespace velk::tunnel {

class OwedAnswers {
 public:
  // Queues `frame`, an error answer (its text the request id), keeping its leases until it is
  // written or dropped.
  void push(OutgoingFrame frame);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // What the records hold of what the tunnels owe together (their `room` leases).
  std::size_t owed() const { return room_.units(); }
  // The bytes the records take.
  std::size_t bytes() const { return records_.size(); }

  // Appends the masked frames of the first records, at most `most` of them, while `out` grew by
  // less than `bytes` (one at least), and returns how many; `keys` gives each frame's key. None
  // when a key cannot be had. The records stay until settle().
  std::size_t write_frames(std::size_t most, std::size_t bytes, MaskKeys& keys, std::string& out) const;
  // The first `count` records were written or dropped: gone, their leases given back.
  void settle(std::size_t count);

 private:
  struct Record {
    const ErrorAnswer* answer;
    std::size_t owed;  // units of each lease
    std::string_view id;
    std::size_t size;  // bytes of the record
  };
  // The record at `at` of records_.
  Record record_at(std::size_t at, std::string& id) const;

  // Each record: the answer's pointer, the units as a varint, the id's length as a varint, the id.
  std::deque<char> records_;
  std::size_t count_ = 0;
  BudgetLease owed_;  // in the tunnel's request bound
  BudgetLease room_;  // of what the tunnels owe together
};

}  // namespace velk::tunnel
