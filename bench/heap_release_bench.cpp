// Giving a flood's free heap pages back, as a tunnel worker does once its send queue drains: a
// thread fills its heap with N MiB of small blocks (64 to 364 bytes, what queued frames and held
// requests are made of) and frees fifteen of every sixteen, which leaves free pages scattered
// between the blocks still in use. Then it gives the pages back:
//   BM_HeapRelease/N/0  the walk on the thread itself (malloc_trim(0)), as workers did it
//   BM_HeapRelease/N/1  asked of the process's releasing thread; the worker goes on allocating
//                       (batches of 64 blocks) until the release has ended
// Counters, the most of three runs: worker_ms, the time the worker's own call took; worker_stall_ms, the longest the
// worker was held meanwhile (its call, or its slowest batch: glibc locks an arena while it walks
// it); release_ms, until the pages were back.
//
//   build-release/bench/heap_release_bench
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/foundation/large_allocations.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_HeapRelease(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const bool off_the_worker = state.range(1) == 1;
  namespace foundation = velk::daemon::foundation;
  double most_worker_ms = 0, most_stall_ms = 0, most_release_ms = 0;
  for (auto _ : state) {
    double worker_ms = 0, stall_ms = 0, release_ms = 0;
    std::thread worker([&] {
      std::vector<void*> blocks;
      for (std::size_t filled = 0, i = 0; filled < mib << 20; ++i) {
        const std::size_t size = 64 + (i * 37) % 300;
        blocks.push_back(std::malloc(size));
        static_cast<char*>(blocks.back())[0] = 1;
        filled += size;
      }
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 16 == 0) continue;
        std::free(blocks[i]);
        blocks[i] = nullptr;
      }
      const auto released = foundation::background_heap_releases_done();
      const auto begun = Clock::now();
      if (off_the_worker) {
        foundation::release_free_heap_pages_in_background();
      } else {
        foundation::release_free_heap_pages();
      }
      worker_ms = ms_between(begun, Clock::now());
      stall_ms = worker_ms;
      std::vector<void*> batch;
      while (off_the_worker && foundation::background_heap_releases_done() == released) {
        const auto batch_begun = Clock::now();
        for (int k = 0; k < 64; ++k) batch.push_back(std::malloc(200 + k * 16));
        for (void* block : batch) std::free(block);
        batch.clear();
        stall_ms = std::max(stall_ms, ms_between(batch_begun, Clock::now()));
      }
      release_ms = ms_between(begun, Clock::now());
      for (void* block : blocks) std::free(block);
    });
    worker.join();
    most_worker_ms = std::max(most_worker_ms, worker_ms);
    most_stall_ms = std::max(most_stall_ms, stall_ms);
    most_release_ms = std::max(most_release_ms, release_ms);
    foundation::release_free_heap_pages();
  }
  state.counters["worker_ms"] = most_worker_ms;
  state.counters["worker_stall_ms"] = most_stall_ms;
  state.counters["release_ms"] = most_release_ms;
}
BENCHMARK(BM_HeapRelease)
    ->ArgsProduct({{64, 512, 1024}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
