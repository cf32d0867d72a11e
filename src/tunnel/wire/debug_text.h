#pragma once
// The debug form in which log fields show an optional text: Some("…") or None.

#include <optional>
#include <string>

namespace velk::tunnel {

// None, or Some("text") with '"' and '\' escaped.
std::string optional_debug_text(const std::optional<std::string>& value);

}  // namespace velk::tunnel
