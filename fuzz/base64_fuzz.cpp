// The two Base64 coders side by side. The input as a text: the table coder, in place and not,
// and the constant-time coder accept and refuse alike, with the same bytes or the same error, and
// what decodes encodes back to the very same text. The input as bytes: both coders and the
// overlapping encoder write the same text, which decodes back to the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/foundation/base64.h"

namespace foundation = velk::daemon::foundation;

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

template <class A, class B>
void require_same(const A& a, const B& b) {
  require(a.has_value() == b.has_value());
  require(a ? *a == *b : a.error().to_string() == b.error().to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto table = foundation::base64_decode(input);
  require_same(table, foundation::secret_base64_decode(input));
  require_same(table, foundation::base64_decode_in_place(" " + std::string(input) + "\n", 1, size));
  if (table) require(foundation::base64_encode(*table) == input);

  const std::string text = foundation::base64_encode(input);
  require(text.size() == foundation::base64_encoded_length(size));
  require(text == foundation::secret_base64_encode(input));
  std::string room(text.size() + 1, '.');
  input.copy(room.data() + room.size() - size, size);
  foundation::base64_encode_overlapping(room.data(), room.data() + room.size() - size, size);
  require(std::string_view(room).substr(0, text.size()) == text);
  const auto back = foundation::base64_decode(text);
  require(back && *back == input);
  return 0;
}
