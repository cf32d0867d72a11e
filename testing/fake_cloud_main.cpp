// fake-cloud: the fake cloud device API as a program, for trying the daemon by hand.
//   fake-cloud [--port N] [--access-key KEY] [--credential CRED] [--job FILE]
// --job answers the first remote-job claim with the JSON in FILE (a CloudRemoteJob).
// Prints its base URL, then one line per request until stopped (Ctrl-C or SIGTERM), and then the
// requests grouped by route after a line "requests by route:".

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "testing/fake_cloud.h"
#include "testing/fake_cloud_request_list.h"
#include "testing/stop_signals.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string access_key;
  std::string credential;
  std::string job_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--access-key" && has_value) {
      access_key = argv[++i];
    } else if (arg == "--credential" && has_value) {
      credential = argv[++i];
    } else if (arg == "--job" && has_value) {
      job_file = argv[++i];
    } else {
      std::cerr << "usage: fake-cloud [--port N] [--access-key KEY] [--credential CRED] [--job FILE]\n";
      return 2;
    }
  }

  velk::testing::StopSignals stop;  // before the server threads start

  velk::testing::FakeCloud cloud(port);
  if (!access_key.empty()) cloud.set_prototype_access_key(access_key);
  if (!credential.empty()) cloud.add_credential(credential);
  if (!job_file.empty()) {
    std::ifstream in(job_file);
    if (!in) {
      std::cerr << "fake-cloud: cannot read " << job_file << "\n";
      return 2;
    }
    std::string job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cloud.script("POST /api/v1/devices/{}/jobs/claim-next", velk::testing::FakeCloudResponse::json(200, job));
  }
  cloud.on_request([](const velk::testing::FakeCloudRequest& r) {
    std::cout << r.method << ' ' << r.target;
    if (r.signature_valid) std::cout << (*r.signature_valid ? " signature ok" : " signature REJECTED");
    std::cout << std::endl;
  });
  std::cout << "fake cloud listening on " << cloud.base_url() << std::endl;
  std::cout << "prototype access key: " << cloud.prototype_access_key() << std::endl;

  stop.wait();
  std::cout << "requests by route:\n" << velk::testing::grouped_request_list(cloud.requests()) << std::flush;
  return 0;
}
