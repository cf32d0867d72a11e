#pragma once
// An owned file descriptor, closed when it goes out of scope.

#include <string_view>
#include <utility>

namespace velk::daemon::foundation {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; returns 0 or the errno of a failed close.
  int close();

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying interrupted and short writes; 0 or the errno of the failure.
int write_all_bytes(int fd, std::string_view bytes);

}  // namespace velk::daemon::foundation
