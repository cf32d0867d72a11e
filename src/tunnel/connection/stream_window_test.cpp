// The accounting of a tunnel's streamed answers: what the answers waiting for their turn may hold
// in memory, what the live answer on the wire may, the fragment's bound, the files' bound, what
// an answer gives back when it ends and what the tunnel's socket holds unsent.
#include "tunnel/connection/stream_window.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace velk::tunnel {
namespace {

// Tells `hold` the room it may have now and returns it.
StreamRoom tell(StreamWindow& window, StreamHold& hold, Spill spill = Spill::Yes, bool on_wire = false,
                std::size_t filling = 0, bool oldest = false) {
  const StreamRoom room = window.room(hold, filling, on_wire, spill, oldest);
  if (room.bytes > 0) window.tell(hold, room);
  return room;
}

// Readers fill memory up to the window less the fragment kept for the wire, together, each read
// no larger than a fragment; past that they go on in their files, or wait, or go live.
TEST(StreamWindowTest, AnswersWaitingForTheirTurnHoldTogetherNoMoreThanTheWindowLessAFragment) {
  StreamWindow window;
  std::vector<StreamHold> holds(6);
  std::size_t told = 0;
  for (auto& hold : holds) {
    const StreamRoom room = tell(window, hold);
    if (room.to_file) break;
    EXPECT_LE(room.bytes, kStreamFragmentBytes);
    told += room.bytes;
    window.appended(hold, room.bytes, 0);
  }
  EXPECT_EQ(told, kStreamReadersMemory);
  EXPECT_EQ(window.memory(), kStreamReadersMemory);
  StreamHold next;
  struct Case {
    Spill spill;
    StreamRoom expected;
  };
  for (const Case c : {Case{Spill::Yes, {.bytes = kStreamFragmentBytes, .to_file = true}}, Case{Spill::Wait, {}},
                       Case{Spill::No, {.go_live = true}}}) {
    const StreamRoom room = window.room(next, 0, false, c.spill, false);
    EXPECT_EQ(room.bytes, c.expected.bytes);
    EXPECT_EQ(room.to_file, c.expected.to_file);
    EXPECT_EQ(room.go_live, c.expected.go_live);
  }
}

// An answer asking again before it appended is told the same room: its own next read, told
// already, is not counted against it a second time, whether it waits for its turn or is the live
// answer on the wire.
TEST(StreamWindowTest, AnAnswerAskingAgainCountsItsOwnNextReadOnce) {
  for (const bool on_wire : {false, true}) {
    SCOPED_TRACE(on_wire ? "on the wire" : "waiting for its turn");
    StreamWindow window;
    StreamHold other;
    window.tell(other, {.bytes = 200 * 1024});
    window.appended(other, 200 * 1024, 0);
    StreamHold hold;
    // On the wire, with a fragment of its own already in memory (being written).
    if (on_wire) {
      window.tell(hold, {.bytes = kStreamFragmentBytes});
      window.appended(hold, kStreamFragmentBytes, 0);
    }
    const StreamRoom first = tell(window, hold, Spill::No, on_wire);
    ASSERT_GT(first.bytes, 0u);
    const StreamRoom again = window.room(hold, 0, on_wire, Spill::No, false);
    EXPECT_EQ(again.bytes, first.bytes);
    EXPECT_FALSE(again.to_file);
  }
}

// The live answer on the wire may always hold a fragment, however much the others hold, and up to
// the window while they hold little.
TEST(StreamWindowTest, TheLiveAnswerOnTheWireAlwaysHasAFragmentAndAtMostTheWindow) {
  // Past the readers' part too: text a failed file write left in memory.
  for (const std::size_t others :
       {std::size_t{0}, std::size_t{100 * 1024}, kStreamReadersMemory, std::size_t{900 * 1024}}) {
    SCOPED_TRACE(others);
    StreamWindow window;
    StreamHold other;
    if (others > 0) {
      window.tell(other, {.bytes = others});
      window.appended(other, others, 0);
    }
    StreamHold on_wire;
    std::size_t held = 0;
    for (int i = 0; i < 8; ++i) {
      const StreamRoom room = tell(window, on_wire, Spill::No, true);
      if (room.bytes == 0) break;
      EXPECT_FALSE(room.to_file);
      held += room.bytes;
      window.appended(on_wire, room.bytes, 0);
    }
    EXPECT_GE(held, kStreamFragmentBytes);
    EXPECT_LE(window.memory(), std::max(kStreamWindow, others + kStreamFragmentBytes));
  }
}

// No read makes the text being filled pass a fragment: a fragment is a write of its own, and a
// fragment's buffer holds no more. Text that nearly fills one is made a fragment before the next
// read: it is told no room, neither a file nor to go live, whatever memory has.
TEST(StreamWindowTest, NoReadMakesTheTextBeingFilledPassAFragment) {
  struct Case {
    std::size_t filling;
    bool on_wire;
  };
  for (const Case c : {Case{0, false}, Case{100 * 1024, false}, Case{300 * 1024, false}, Case{0, true},
                       Case{200 * 1024, true}, Case{360 * 1024, true}, Case{kStreamFragmentBytes - 1, false},
                       Case{kStreamFragmentBytes - kStreamLeastRoom + 1, false}}) {
    for (const Spill spill : {Spill::No, Spill::Yes}) {
      SCOPED_TRACE(std::to_string(c.filling) + (c.on_wire ? " on the wire" : " waiting") +
                   (spill == Spill::No ? ", no file" : ", a file"));
      StreamWindow window;
      StreamHold hold;
      const StreamRoom room = window.room(hold, c.filling, c.on_wire, spill, false);
      if (c.filling + kStreamLeastRoom > kStreamFragmentBytes) {
        EXPECT_EQ(room.bytes, 0u);
        EXPECT_FALSE(room.to_file);
        EXPECT_FALSE(room.go_live);
      } else {
        EXPECT_EQ(room.bytes, kStreamFragmentBytes - c.filling);
        EXPECT_FALSE(room.to_file);
      }
    }
  }
}

// An answer that ends (written whole, or cut before its message began) gives back what it held in
// memory and in its file, the room it was told of included: the others may take it at once.
TEST(StreamWindowTest, AnAnswerThatEndsGivesBackItsMemoryAndItsFile) {
  StreamWindow window;
  StreamHold ended;
  ASSERT_EQ(tell(window, ended).bytes, kStreamFragmentBytes);
  window.appended(ended, kStreamFragmentBytes, 0);
  ASSERT_EQ(tell(window, ended).bytes, kStreamReadersMemory - kStreamFragmentBytes);
  window.appended(ended, kStreamReadersMemory - kStreamFragmentBytes, 0);
  ASSERT_TRUE(tell(window, ended).to_file);
  window.appended(ended, 0, 300 * 1024);
  ASSERT_TRUE(tell(window, ended).to_file);  // told, not yet appended
  window.release(ended);
  EXPECT_EQ(window.memory(), 0u);
  EXPECT_EQ(window.filed(), 0u);
  StreamHold next;
  EXPECT_EQ(tell(window, next).bytes, kStreamFragmentBytes);
  EXPECT_FALSE(next.told_file);
}

// A tunnel's files hold at most their bound together, but for the oldest answer not yet whole,
// which always goes on: were it held too, no answer might ever finish.
TEST(StreamWindowTest, TheFilesHoldTheirBoundButTheOldestAnswerAlwaysGoesOn) {
  StreamWindow window;
  StreamHold memory;
  window.tell(memory, {.bytes = kStreamReadersMemory});
  window.appended(memory, kStreamReadersMemory, 0);
  StreamHold filing;
  while (window.filed() + kStreamFragmentBytes <= kTunnelSpillBytes) {
    const StreamRoom room = tell(window, filing);
    ASSERT_TRUE(room.to_file);
    window.appended(filing, 0, room.bytes);
  }
  StreamHold younger;
  EXPECT_EQ(window.room(younger, 0, false, Spill::Yes, false).bytes, 0u);
  const StreamRoom oldest = window.room(younger, 0, false, Spill::Yes, true);
  EXPECT_TRUE(oldest.to_file);
  EXPECT_EQ(oldest.bytes, kStreamFragmentBytes);
  // Read back, the room is free again.
  window.read_back(filing, kStreamFragmentBytes);
  EXPECT_TRUE(window.room(younger, 0, false, Spill::Yes, false).to_file);
}

// What the tunnel's socket holds unsent is memory of the tunnel's too: the readers hold the less
// of the window for it, each look standing in for the last, while the live answer on the wire
// keeps its fragment. However much the socket holds, or however stale the look, the readers keep
// room for a read while they hold nothing else.
TEST(StreamWindowTest, WhatTheSocketHoldsUnsentCountsInTheWindowInTheSteadOfTheLastLook) {
  for (const std::size_t socket : {std::size_t{100 * 1024}, std::size_t{300 * 1024}, kSocketHeldInWindow,
                                   std::size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(socket);
    StreamWindow window;
    window.socket_holds(700 * 1024);
    window.socket_holds(socket);
    const std::size_t counted = std::min(socket, kSocketHeldInWindow);
    EXPECT_EQ(window.socket(), counted);
    EXPECT_EQ(window.memory(), counted);
    // The readers together: the window less a fragment and what the socket holds.
    std::vector<StreamHold> readers(4);
    std::size_t told = 0;
    for (auto& hold : readers) {
      const StreamRoom room = tell(window, hold, Spill::Wait);
      if (room.bytes == 0) break;
      told += room.bytes;
      window.appended(hold, room.bytes, 0);
    }
    EXPECT_EQ(told, kStreamReadersMemory - counted);
    EXPECT_GE(told, kStreamLeastRoom);
    // The live answer on the wire: a fragment at least, the window at most.
    StreamHold on_wire;
    const StreamRoom wire = tell(window, on_wire, Spill::No, true);
    EXPECT_EQ(wire.bytes, kStreamFragmentBytes);
    window.appended(on_wire, wire.bytes, 0);
    EXPECT_EQ(window.memory(), kStreamWindow);
    // Its fragment in (and made one), it reads no further while the window is full, the socket's
    // part of it included.
    EXPECT_EQ(window.room(on_wire, 0, true, Spill::No, false).bytes, 0u);
    window.release(on_wire);
    // The socket drained: its room is the readers' again.
    window.socket_holds(0);
    EXPECT_EQ(window.memory(), kStreamReadersMemory - counted);
    StreamHold next;
    EXPECT_EQ(window.room(next, 0, false, Spill::Wait, false).bytes, std::min(counted, kStreamFragmentBytes));
  }
}

}  // namespace
}  // namespace velk::tunnel
