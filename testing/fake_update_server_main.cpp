// fake-update-server: the fake update publisher as a program, for trying manifest checks by hand.
//   fake-update-server --ca-dir DIR [--port N] [--serve /path=FILE]...
// Makes a test CA in DIR (trust it with SSL_CERT_FILE=DIR/test-ca.pem), serves each FILE at its
// path over http and https until stopped (Ctrl-C), then prints the request count per path.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_update_server.h"
#include "testing/stop_signals.h"
#include "testing/temp_dir.h"

int main(int argc, char** argv) {
  std::string ca_dir;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ca-dir" && has_value) {
      ca_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--serve" && has_value) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string::npos) return 2;
      files.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      std::cerr << "usage: fake-update-server --ca-dir DIR [--port N] [--serve /path=FILE]...\n";
      return 2;
    }
  }
  if (ca_dir.empty()) {
    std::cerr << "fake-update-server: --ca-dir is required\n";
    return 2;
  }

  velk::testing::StopSignals stop;  // before the server threads start
  velk::testing::TestCa ca(ca_dir);
  velk::testing::FakeUpdateServer server(ca, port);
  for (const auto& [path, file] : files) server.serve(path, {200, velk::testing::read_file(file), {}});
  std::cout << "fake update server: " << server.https_url("/") << " and " << server.http_url("/") << ", CA "
            << ca.certificate_path().string() << std::endl;

  stop.wait();
  for (const auto& [path, file] : files) std::cout << path << ' ' << server.request_count(path) << '\n';
  return 0;
}
