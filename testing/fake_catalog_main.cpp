// fake-catalog: the fake provider catalog server as a program, for trying catalog refreshes by hand.
//   fake-catalog [--port N] [--models a,b,c]
// Serves the models at /v1/models (OpenAI style), /v1beta/models (Google), /openai/deployments
// (Azure) and /ollama/v1/models (Ollama) until stopped (Ctrl-C), then lists the requests it got.

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_catalog.h"
#include "testing/stop_signals.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::vector<std::string> models{"model-a", "model-b"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--models" && has_value) {
      models.clear();
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) models.push_back(name);
    } else {
      std::cerr << "usage: fake-catalog [--port N] [--models a,b,c]\n";
      return 2;
    }
  }

  velk::testing::StopSignals stop;  // before the server thread starts

  using velk::testing::CatalogStyle;
  velk::testing::FakeCatalog catalog(port);
  catalog.serve_models("/v1/models", CatalogStyle::OpenAi, models);
  catalog.serve_models("/v1beta/models", CatalogStyle::Google, models);
  catalog.serve_models("/openai/deployments", CatalogStyle::Azure, models);
  catalog.serve_models("/ollama/v1/models", CatalogStyle::Ollama, models);
  std::cout << "fake catalog listening on " << catalog.base_url() << std::endl;

  stop.wait();
  for (const auto& request : catalog.requests()) std::cout << request.method << ' ' << request.target << '\n';
  return 0;
}
