#pragma once
// Things a hostile or broken peer can leave where the daemon expects a file: each must end in a
// prompt error that names the file, never a hang or a read without end.
//
//   for (const auto& hostile : hostile_files()) {
//     hostile.plant(dir / "state.json");
//     auto outcome = run_releasing_fifo(dir / "state.json", [&] { return load(dir / "state.json"); });
//   }

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

struct HostileFile {
  std::string name;  // "FIFO", "character device", "folder", "link to /dev/zero", "sparse file over the cap"
  bool is_link = false;
  std::function<void(const std::filesystem::path&)> plant;  // creates it at the path (parents too)
};

// The cases, in a fixed order. The over-cap file is sparse: it takes no disk space.
const std::vector<HostileFile>& hostile_files();

// Opens and closes the write end of a FIFO at `path` without blocking, so that a reader stuck
// in open() or read() on it sees end of file. Does nothing when nothing waits there.
void release_fifo(const std::filesystem::path& path);

// Runs `read` on its own thread. When it has not returned after `patience` (a hang, which a
// test reports as a failure), the FIFO at `path` is released so the thread can end; the result
// then holds no value. A reader stuck on anything else keeps the test until ctest's time limit.
template <class T>
std::optional<T> run_releasing_fifo(const std::filesystem::path& path, std::function<T()> read,
                                    std::chrono::seconds patience = std::chrono::seconds(20)) {
  std::packaged_task<T()> task(std::move(read));
  std::future<T> result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(patience) == std::future_status::ready) {
    worker.join();
    return result.get();
  }
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) release_fifo(path);
  worker.join();
  return std::nullopt;
}

}  // namespace velk::testing
