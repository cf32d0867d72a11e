// threads-refused: runs a program whose thread and process starts can be refused while it runs,
// as when a task limit (a cgroup's pids.max) is reached after start-up.
//   threads-refused PROGRAM [ARG...]
// PROGRAM runs as a child. Its clone and clone3 calls pass through this program, which lets them
// go on until it gets SIGUSR1; from then each fails with EAGAIN, until SIGUSR2. Each switch is
// written to standard error ("threads-refused: starts refused" / "... allowed"). SIGTERM and
// SIGINT are passed on; this program exits as PROGRAM does (128 + the signal that ended it).
// Exits 125 when the filter or the exec fails.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// In the child: clone and clone3 go to the listener, everything else is allowed. The listener's
// descriptor, or -1.
int install_filter() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// One byte, with room for a descriptor passed beside it.
struct FdMessage {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  FdMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

bool send_fd(int socket, int fd) {
  FdMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &sent.message, 0) == 1;
}

int receive_fd(int socket) {
  FdMessage received;
  if (::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

void answer(int listener, bool refusing) {
  seccomp_notif request{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;  // the caller went meanwhile
  seccomp_notif_resp response{};
  response.id = request.id;
  if (refusing) {
    response.error = -EAGAIN;
  } else {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: threads-refused PROGRAM [ARG...]\n");
    return 125;
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, signal);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 125;

  const pid_t child = ::fork();
  if (child < 0) return 125;
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int listener = install_filter();
    if (listener < 0 || !send_fd(pair[1], listener)) {
      std::fprintf(stderr, "threads-refused: cannot put the filter in place: %s\n", std::strerror(errno));
      ::_exit(125);
    }
    ::close(listener);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "threads-refused: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(125);
  }
  ::close(pair[1]);
  const int listener = receive_fd(pair[0]);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) return 125;

  bool refusing = false;
  // Until the child failed before its exec, or it and all it started are gone.
  bool listening = listener >= 0;
  for (;;) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(watched, listening ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 125;
    }
    if (listening && (watched[1].revents & POLLIN) != 0) {
      answer(listener, refusing);
    } else if (listening && (watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      listening = false;
    }
    if ((watched[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGUSR1:
      case SIGUSR2:
        refusing = info.ssi_signo == SIGUSR1;
        std::fprintf(stderr, "threads-refused: starts %s\n", refusing ? "refused" : "allowed");
        break;
      case SIGTERM:
      case SIGINT:
        ::kill(child, static_cast<int>(info.ssi_signo));
        break;
      default: {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) break;
        if (WIFSIGNALED(status)) {
          std::fprintf(stderr, "threads-refused: %s ended by signal %d\n", argv[1], WTERMSIG(status));
          return 128 + WTERMSIG(status);
        }
        return WEXITSTATUS(status);
      }
    }
  }
}
