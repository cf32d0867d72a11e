// slow-fuse: a tiny FUSE file system whose every name lookup (or every open, or every look at a
// file's attributes, or every removal) is held until the test releases it, for tests of what a
// slow file system holds up. Its tree is fixed but for removals:
//   app.js                  "slow app"
//   x/browser/index.html    "<p>slow index</p>"
// and, in "read" mode only:
//   index.html              "<p>slow site</p>"
//   big.bin                 1 MiB, the byte at offset i being 'a' + i % 23
//   slow-fuse MOUNTPOINT lookup|open|getattr|unlink|read [ANSWERED]
// ANSWERED: that many of the held steps are answered at once before the holding begins (a server
// that answers a first look and is gone by the next).
// "lookup": nothing is cached by the kernel (entry and attribute timeouts of 0), so every request
// that names a path below the mount looks it up again. "open": names and attributes are cached,
// and every open asks this server, as FUSE and NFS opens do. "getattr": nothing is cached, and
// every stat of a file, the mount's root included, is held. "unlink": nothing is cached, lookups
// and stats are answered at once, and every unlink and rmdir is held, then done. "read": names and
// attributes are cached, and a read of big.bin that reaches past its first 400 KiB is held (a file
// whose end lies on a slow device); every other step is answered at once.
// SIGUSR1 releases what is held and lets every later step through at once; SIGUSR2 holds again.
// Each change is printed ("switched to release", "switched to hold") once made.
// Prints "mounted" once the mount is in place and "held NAME" as each step starts to wait, then
// serves until SIGTERM, SIGINT or its parent ends (then it is killed), and at the latest for 10
// minutes. Exit code 3: it cannot mount here.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include "testing/fuse_serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

namespace {

struct Node {
  fuse_ino_t ino;
  fuse_ino_t parent;
  const char* name;
  bool dir;
  std::string_view content;
};

constexpr fuse_ino_t kBigIno = 7;
constexpr std::size_t kBigSize = 1024 * 1024;
constexpr std::size_t kBigReadsFreely = 400 * 1024;

constexpr std::array<Node, 7> kTree = {{
    {1, 1, "", true, ""},
    {2, 1, "app.js", false, "slow app"},
    {3, 1, "x", true, ""},
    {4, 3, "browser", true, ""},
    {5, 4, "index.html", false, "<p>slow index</p>"},
    {6, 1, "index.html", false, "<p>slow site</p>"},
    {kBigIno, 1, "big.bin", false, ""},
}};
// The nodes that only the "read" mode has.
constexpr fuse_ino_t kFirstReadModeIno = 6;

const std::string& big_content() {
  static const std::string content = [] {
    std::string bytes(kBigSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
  }();
  return content;
}

std::string_view content_of(const Node& n) { return n.ino == kBigIno ? std::string_view(big_content()) : n.content; }

bool g_slow_read = false;
bool g_slow_open = false;
bool g_slow_unlink = false;
std::array<bool, kTree.size()> g_removed{};  // under g_mu
bool g_slow_getattr = false;
double g_timeout = 0;  // what the kernel may cache, in seconds
std::mutex g_mu;
std::condition_variable g_released_cv;
bool g_released = false;
long g_answered_first = 0;

void slow_step(const char* name) {
  std::unique_lock lock(g_mu);
  if (g_released) return;
  if (g_answered_first > 0) {
    --g_answered_first;
    return;
  }
  std::cout << "held " + std::string(name) + "\n" << std::flush;
  g_released_cv.wait(lock, [] { return g_released; });
}

bool removed(const Node& n) {
  if (n.ino >= kFirstReadModeIno && !g_slow_read) return true;
  std::lock_guard lock(g_mu);
  return g_removed[n.ino - 1];
}

const Node* node(fuse_ino_t ino) {
  for (const auto& n : kTree) {
    if (n.ino == ino) return removed(n) ? nullptr : &n;
  }
  return nullptr;
}

// The entry `name` of the folder `parent`, when it is there.
const Node* child(fuse_ino_t parent, const char* name) {
  for (const auto& n : kTree) {
    if (n.ino != 1 && n.parent == parent && std::strcmp(n.name, name) == 0 && !removed(n)) return &n;
  }
  return nullptr;
}

void on_remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  const Node* n = child(parent, name);
  if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
  if (n->dir != folder) return (void)fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
  if (folder) {
    for (const auto& c : kTree) {
      if (c.ino != 1 && c.parent == n->ino && !removed(c)) return (void)fuse_reply_err(req, ENOTEMPTY);
    }
  }
  if (g_slow_unlink) slow_step(name);
  {
    std::lock_guard lock(g_mu);
    g_removed[n->ino - 1] = true;
  }
  fuse_reply_err(req, 0);
}

struct stat attributes(const Node& n) {
  struct stat st {};
  st.st_ino = n.ino;
  st.st_mode = n.dir ? (S_IFDIR | 0755) : (S_IFREG | 0444);
  st.st_nlink = n.dir ? 2 : 1;
  st.st_size = static_cast<off_t>(content_of(n).size());
  return st;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (!g_slow_open && !g_slow_getattr && !g_slow_unlink && !g_slow_read) slow_step(name);
  fuse_entry_param entry{};
  entry.entry_timeout = g_timeout;
  entry.attr_timeout = g_timeout;
  if (const Node* n = child(parent, name)) {
    entry.ino = n->ino;
    entry.attr = attributes(*n);
    fuse_reply_entry(req, &entry);
    return;
  }
  // Inode 0: a missing name the kernel may cache as missing.
  if (g_timeout > 0) return (void)fuse_reply_entry(req, &entry);
  fuse_reply_err(req, ENOENT);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const Node* n = node(ino);
  if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
  if (g_slow_getattr) slow_step(n->ino == 1 ? "/" : n->name);
  const struct stat st = attributes(*n);
  fuse_reply_attr(req, &st, g_timeout);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  const Node* n = node(ino);
  if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
  if (n->dir) return (void)fuse_reply_err(req, EISDIR);
  if (g_slow_open) slow_step(n->name);
  fuse_reply_open(req, info);
}

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  const Node* n = node(ino);
  if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
  const std::string_view content = content_of(*n);
  if (g_slow_read && n->ino == kBigIno && static_cast<std::size_t>(offset) + size > kBigReadsFreely) slow_step(n->name);
  const auto at = std::min<std::size_t>(static_cast<std::size_t>(offset), content.size());
  const auto part = content.substr(at, size);
  fuse_reply_buf(req, part.data(), part.size());
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  const Node* n = node(ino);
  if (n == nullptr || !n->dir) return (void)fuse_reply_err(req, ENOTDIR);
  std::string buffer(size, '\0');
  std::size_t used = 0;
  // Each entry's offset is its inode, which a removal before it leaves as it was.
  for (const auto& entry : kTree) {
    if (entry.ino == 1 || entry.parent != ino || removed(entry)) continue;
    const auto index = static_cast<off_t>(entry.ino);
    if (index <= offset) continue;
    const struct stat st = attributes(entry);
    const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name, &st, index);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 || argc == 4 ? std::string_view(argv[2]) : std::string_view();
  if (argc == 4) g_answered_first = std::strtol(argv[3], nullptr, 10);
  const bool open_mode = mode == "open";
  if (mode != "lookup" && mode != "open" && mode != "getattr" && mode != "unlink" && mode != "read") {
    std::cerr << "usage: slow-fuse MOUNTPOINT lookup|open|getattr|unlink|read [ANSWERED]\n";
    return 2;
  }
  if (!velk::testing::fuse_serving::tie_to_parent()) return 1;
  g_slow_open = open_mode;
  g_slow_getattr = mode == "getattr";
  g_slow_unlink = mode == "unlink";
  g_slow_read = mode == "read";
  g_timeout = open_mode || g_slow_read ? 3600 : 0;
  velk::testing::fuse_serving::take_switches(
      [](bool release) {
        std::lock_guard lock(g_mu);
        g_released = release;
        g_released_cv.notify_all();
      },
      "release", "hold");

  fuse_lowlevel_ops ops{};
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.opendir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* info) { fuse_reply_open(req, info); };
  ops.readdir = on_readdir;
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) { on_remove(req, parent, name, false); };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) { on_remove(req, parent, name, true); };

  char program[] = "slow-fuse";
  char* fuse_argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 3;
  const int result = velk::testing::fuse_serving::mount_and_serve(session, argv[1]);
  fuse_session_destroy(session);
  return result;
}
