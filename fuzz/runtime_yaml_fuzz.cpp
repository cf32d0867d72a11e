// The agent runtime's "config.yaml": any file content gives a snapshot or an error, and the
// daemon's rewrite of a readable file reads back with the daemon's model selection in it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "provisioner/runtime_yaml.h"

namespace {

namespace fs = std::filesystem;
namespace prov = velk::provisioner;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& config_path() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("runtime_yaml_fuzz." + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "config.yaml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = config_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto snapshot = prov::read_runtime_provider_catalog_snapshot(path);
  if (!snapshot) return 0;

  const prov::RuntimeModelSelection selection{"custom:fuzz", "model-x"};
  auto written = prov::write_runtime_model_configuration(path, selection, {{"fuzz", "http://127.0.0.1/v1"}});
  if (!written) return 0;
  auto after = prov::read_runtime_provider_catalog_snapshot(path);
  check(after.has_value());
  check(after->provider == "custom:fuzz" && after->default_model == "model-x");
  return 0;
}
