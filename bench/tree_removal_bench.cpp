// The daemon's tree removal (remove_tree_at) beside a limit doing the same work, on the same trees:
//   BM_RemoveTree/<shape>  remove_tree_at, with its mount, link and move checks
//   BM_PlainRemoval/<shape>  the limit: a recursive walk that opens each folder once, removes its
//                            entries and then the folder, checking nothing (one descriptor per level)
// Shapes: a chain of 2,000 nested folders, and a wide tree of 20,000 files (100 folders of 200), each
// on tmpfs (VELK_BENCH_TMPFS, default /dev/shm) and on disk (VELK_BENCH_DISK, default /var/tmp).
// Each iteration builds the tree untimed, then removes it timed.
//
//   build-rel/bench/tree_removal_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_descriptor.h"

namespace {

namespace fs = std::filesystem;
using velk::daemon::foundation::FileDescriptor;

fs::path place(bool tmpfs) {
  const char* named = std::getenv(tmpfs ? "VELK_BENCH_TMPFS" : "VELK_BENCH_DISK");
  const fs::path root = named && *named ? fs::path(named) : fs::path(tmpfs ? "/dev/shm" : "/var/tmp");
  return root / ("velk-tree-removal-bench-" + std::to_string(::getpid()));
}

void write_empty(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// A chain of 2,000 folders "d" with a file at the bottom.
void make_chain(const fs::path& top) {
  fs::create_directories(top);
  FileDescriptor at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < 2000; ++level) {
    ::mkdirat(at.get(), "d", 0755);
    at = FileDescriptor(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  write_empty(at.get(), "bottom");
}

// 100 folders of 200 files.
void make_wide(const fs::path& top) {
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path path = top / ("s" + std::to_string(folder));
    fs::create_directories(path);
    const FileDescriptor at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int file = 0; file < 200; ++file) write_empty(at.get(), "f" + std::to_string(file));
  }
}

// The limit: what any removal must do, and nothing more.
bool remove_plainly(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlinkat(parent_fd, name, 0) == 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) return false;
  bool ok = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry->d_type == DT_DIR) {
      ok = remove_plainly(fd, entry->d_name) && ok;
    } else {
      ok = ::unlinkat(fd, entry->d_name, 0) == 0 && ok;
    }
  }
  ::closedir(listing);
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 && ok;
}

enum Shape { kChainTmpfs, kChainDisk, kWideTmpfs, kWideDisk };

void measure(benchmark::State& state, bool daemon_removal) {
  const auto shape = static_cast<Shape>(state.range(0));
  const bool tmpfs = shape == kChainTmpfs || shape == kWideTmpfs;
  const bool chain = shape == kChainTmpfs || shape == kChainDisk;
  // The limit holds a descriptor per level.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const fs::path root = place(tmpfs);
  fs::create_directories(root);
  const FileDescriptor parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool removed = true;
  for (auto _ : state) {
    state.PauseTiming();
    chain ? make_chain(root / "tree") : make_wide(root / "tree");
    ::sync();
    state.ResumeTiming();
    removed = (daemon_removal ? velk::daemon::foundation::remove_tree_at(parent.get(), "tree").has_value()
                              : remove_plainly(parent.get(), "tree")) &&
              removed;
  }
  state.counters["removed"] = removed && !fs::exists(root / "tree") ? 1 : 0;
  fs::remove_all(root);
}

void BM_RemoveTree(benchmark::State& state) { measure(state, true); }
void BM_PlainRemoval(benchmark::State& state) { measure(state, false); }

void shapes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("shape")->Arg(kChainTmpfs)->Arg(kChainDisk)->Arg(kWideTmpfs)->Arg(kWideDisk);
  bench->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_RemoveTree)->Apply(shapes);
BENCHMARK(BM_PlainRemoval)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
