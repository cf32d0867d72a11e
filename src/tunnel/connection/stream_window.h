#pragma once
// What a tunnel's streamed answers hold of its window, and the room each is told of for its next
// read of the local application. An answer's message begins only once its body is whole in the
// tunnel's hands: a data frame may not come inside another message (RFC 6455 5.4), so a message
// begun and then held up by its local application would hold every other answer of the tunnel.
// The answers waiting for their turn ("readers") read into memory within the window less a
// fragment, and past it into their spill files (answer_spill.h); the answer on the wire reads its
// file back a fragment at a time in the fragment left over. Where an answer can have no file it
// is "live": its message may begin with what it has, and the one on the wire may then read on
// within the window while it is written, as long as a fragment is always its.
//
// Used on the tunnel's thread only.

#include <cstddef>

namespace velk::tunnel {

// What a tunnel's streamed answers hold in memory: text appended and not yet taken whole by the
// socket's writes, or about to be read into, the fragment being read back from a file, and what
// the socket holds unsent.
inline constexpr std::size_t kStreamWindow = 1024 * 1024;
// The most of a streamed answer's text one fragment carries, and the least room worth a read.
// Each fragment costs a write and a turn of the worker: an answer of about 1 MiB goes in four.
inline constexpr std::size_t kStreamFragmentBytes = 384 * 1024;
inline constexpr std::size_t kStreamLeastRoom = 16 * 1024;
// Beyond a fragment, what a fragment's buffer has room for: the last groups of its Base64 and the
// message's end.
inline constexpr std::size_t kStreamTextSlack = 4 * 1024;
// What the readers may hold in memory together: the rest is the fragment read back for the wire.
inline constexpr std::size_t kStreamReadersMemory = kStreamWindow - kStreamFragmentBytes;
// Of the socket's unsent bytes, the most the window counts: the readers keep room for a read
// however stale the last look (it is looked at as writes complete and each second while a send
// is under way).
inline constexpr std::size_t kSocketHeldInWindow = kStreamReadersMemory - kStreamLeastRoom;
// What a tunnel's answers hold in their files together, the oldest unfinished one aside (so one
// always finishes): three answers at the relay's cap, so one stalled at the cap leaves room.
inline constexpr std::size_t kTunnelSpillBytes = 32 * 1024 * 1024;

// One answer's part.
struct StreamHold {
  std::size_t memory = 0;      // its text in memory, the room told for its next read into memory included
  std::size_t filed = 0;       // in its file and not yet read back, the room told for it included
  std::size_t told = 0;        // the room it was told of for its next read, until it appends
  bool told_file = false;      // ... to go to its file
};

// Whether a reader may go on in its file when memory has no room for it.
enum class Spill {
  Yes,   // it has or may make a file
  Wait,  // not now: the broker takes nothing, so nothing would go sooner for it
  No,    // no file can be had: the answer goes live
};

struct StreamRoom {
  std::size_t bytes = 0;
  bool to_file = false;
  bool go_live = false;  // memory has no room and no file can be had: the answer must go live
};

class StreamWindow {
 public:
  // The room `hold` may be told of now. `filling`: the text it holds in memory not yet made a
  // fragment (its next read lands after it). `on_wire`: it is the live answer being written, which
  // may always hold a fragment. `oldest`: it is the oldest answer not yet whole, whose file is
  // not held to the tunnel's bound.
  StreamRoom room(const StreamHold& hold, std::size_t filling, bool on_wire, Spill spill, bool oldest) const;
  // The room is told: it counts until the answer appends.
  void tell(StreamHold& hold, StreamRoom room);
  // The answer appended `memory` more text in memory and `filed` more in its file, in the stead of
  // the room it was told of.
  void appended(StreamHold& hold, std::size_t memory, std::size_t filed);
  // `bytes` of its memory text left it: written to the socket, or copied into a fragment read
  // back from its file.
  void written(StreamHold& hold, std::size_t bytes);
  // `bytes` of its file were read back into a fragment.
  void read_back(StreamHold& hold, std::size_t bytes);
  // It is over (written whole, cut or dropped): all it held is free.
  void release(StreamHold& hold);
  // What the tunnel's socket holds unsent now, counted in memory (up to kSocketHeldInWindow) in
  // the stead of the last look's.
  void socket_holds(std::size_t bytes);
  std::size_t socket() const { return socket_; }

  std::size_t memory() const { return memory_; }
  std::size_t filed() const { return filed_; }

 private:
  std::size_t memory_ = 0;
  std::size_t filed_ = 0;
  std::size_t socket_ = 0;  // of memory_
};

}  // namespace velk::tunnel
