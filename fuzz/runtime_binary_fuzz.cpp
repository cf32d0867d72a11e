// The wrapper script reader behind the runtime program lookup: the "#!" line and the "exec" target.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "provisioner/runtime_binary.h"

namespace {

namespace fs = std::filesystem;
namespace prov = velk::provisioner;

const fs::path& script_path() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("runtime_binary_fuzz." + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "ondrel";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = script_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)prov::is_shell_script(path);
  if (auto target = prov::parse_wrapper_exec_target(path)) (void)prov::component_normal(*target);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)prov::component_normal(fs::path(std::string(text.substr(0, text.find('\0')))));
  return 0;
}
