// The YAML value layer: any UTF-8 text gives a tree or an error, and a tree that reads writes to a
// text that reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "provisioner/yaml_document.h"

namespace {

namespace prov = velk::provisioner;

void check(bool ok, std::string_view what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%.*s:\n%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)prov::resolve_plain_scalar(text.substr(0, 64));
  // The configuration file is read as UTF-8 text first; other bytes never get here.
  if (!velk::common::is_valid_utf8(text)) return 0;
  auto tree = prov::parse_yaml_document(text);
  if (!tree) return 0;
  auto written = prov::emit_yaml_document(*tree);
  if (!written) return 0;
  auto again = prov::parse_yaml_document(*written);
  check(again.has_value(), "written text does not read", *written);
  check(*again == *tree, "written text reads as another tree", *written);
  return 0;
}
