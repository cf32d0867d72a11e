#include "daemon/bridges/browser_shell_output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/error_debug_form.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::bridges {

ShellOutputQueue::ShellOutputQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::system_category(), "eventfd");
}

void ShellOutputQueue::add_reader() {
  std::lock_guard lock(mutex_);
  ++readers_;
}

bool ShellOutputQueue::push(ShellOutputChunk chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return receiver_gone_ || bytes_ < kShellOutputQueueBytes; });
  if (receiver_gone_) return false;
  bytes_ += chunk.content.size();
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

void ShellOutputQueue::reader_done() {
  std::lock_guard lock(mutex_);
  --readers_;
  changed_.notify_all();
}

std::optional<ShellOutputChunk> ShellOutputQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  ShellOutputChunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk.content.size();
  changed_.notify_all();
  return chunk;
}

std::size_t ShellOutputQueue::queued_chunks() {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

bool ShellOutputQueue::wait_for_readers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return readers_ == 0 || bytes_ >= kShellOutputQueueBytes; });
  return readers_ == 0;
}

void ShellOutputQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    receiver_gone_ = true;
    chunks_.clear();
    bytes_ = 0;
    changed_.notify_all();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void read_browser_shell_output(foundation::FileDescriptor pipe, std::shared_ptr<ShellOutputQueue> queue,
                               std::string stream) {
  char buffer[kShellReadBytes] = {};
  while (true) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {queue->receiver_gone_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      foundation::log::warn("failed to read browser shell output",
                            {{"error", foundation::debug_form(foundation::DaemonError::io(errno))}, {"stream", stream}});
      break;
    }
    if (n == 0) break;
    if (!queue->push({foundation::decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))), stream})) {
      break;
    }
  }
  pipe.close();
  queue->reader_done();
}

}  // namespace velk::daemon::bridges
