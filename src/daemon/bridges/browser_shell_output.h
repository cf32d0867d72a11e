#pragma once
// A browser shell's output on its way to the cloud: the readers turn each read of a pipe into a
// chunk and queue it; the bridge takes the chunks without waiting. The queue holds a bounded
// number of bytes: a shell that writes faster than the cloud takes its output waits in its write,
// as it would at a slow terminal, instead of growing the daemon.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::bridges {

struct ShellOutputChunk {
  std::string content;  // the decoded bytes of one read; never empty as produced
  std::string stream;   // "stdout" or "stderr"
};

// Bytes of chunk content a session queues before its readers wait. The pipe and the terminal hold
// about 70 KiB more; a larger queue posts a flood no faster and only delays what a Ctrl-C shows
// (measured with the flood benchmark in bench/hostile_peers_bench.cpp).
inline constexpr std::size_t kShellOutputQueueBytes = std::size_t{16} << 10;
// Bytes asked of one read of a shell's pipe.
inline constexpr std::size_t kShellReadBytes = 1024;

class ShellOutputQueue {
 public:
  ShellOutputQueue();  // throws std::system_error when no wake-up descriptor can be had

  // Reader side. add_reader() before the reader starts; push() waits while the queue is full and
  // gives false once the receiver is gone; reader_done() when the reader stops.
  void add_reader();
  bool push(ShellOutputChunk chunk);
  void reader_done();
  // Readable once the receiver is gone, so a reader blocked in poll() stops.
  int receiver_gone_fd() const { return wake_.get(); }

  // Receiver side.
  std::optional<ShellOutputChunk> try_pop();
  std::size_t queued_chunks();
  // Waits until every reader has stopped, the queue is full, or the deadline; true when every
  // reader has stopped.
  bool wait_for_readers(std::chrono::steady_clock::time_point deadline);
  // Drops what is queued and lets the readers go.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ShellOutputChunk> chunks_;
  std::size_t bytes_ = 0;
  int readers_ = 0;
  bool receiver_gone_ = false;
  foundation::FileDescriptor wake_;
};

// The body of one reader task: reads of at most kShellReadBytes, each decoded by itself (invalid
// UTF-8 replaced), queued with the stream label, until end of file, a read error (logged), or the
// receiver is gone. Closes the pipe when it stops.
void read_browser_shell_output(foundation::FileDescriptor pipe, std::shared_ptr<ShellOutputQueue> queue,
                               std::string stream);

}  // namespace velk::daemon::bridges
