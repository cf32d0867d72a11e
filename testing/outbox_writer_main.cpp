// outbox-writer: queues "job-status" entries with distinct job ids into a cloud outbox file, one
// after another, and prints "queued {job id}" as soon as each queue call has returned. Tests kill
// it at random moments and check that the file still holds every entry it reported.
//   outbox-writer OUTBOX_PATH FIRST COUNT SUMMARY

#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/foundation/log.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/outbox/outbox.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: outbox-writer OUTBOX_PATH FIRST COUNT SUMMARY\n");
    return 2;
  }
  namespace outbox = velk::daemon::outbox;
  velk::daemon::foundation::log::install_global_subscriber("warn");
  const std::filesystem::path path = argv[1];
  const std::uint64_t first = std::stoull(argv[2]);
  const std::uint64_t count = std::stoull(argv[3]);
  for (std::uint64_t i = first; i < first + count; ++i) {
    const std::string job_id = "job-" + std::to_string(i);
    outbox::CloudOutboxEntry entry = outbox::outbox_entry::JobStatus{
        velk::daemon::foundation::now_unix_seconds(), "dev-1", job_id, {"failed", 100, argv[4], std::nullopt}};
    auto queued = outbox::queue_cloud_outbox_entry(path, std::move(entry), 1000000);
    if (!queued) {
      std::fprintf(stderr, "queue failed: %s\n", queued.error().to_string().c_str());
      return 1;
    }
    std::printf("queued %s\n", job_id.c_str());
    std::fflush(stdout);
  }
  return 0;
}
