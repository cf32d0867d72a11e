#pragma once
// The failure of one cloud HTTP request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velk::daemon::cloud {

struct CloudRequestError {
  std::string message;
  // Set for an error answer (400 or more) and for an answer whose body did not decode;
  // absent for a transport failure and for a body that failed to serialise.
  std::optional<std::uint16_t> status;

  bool operator==(const CloudRequestError&) const = default;
};

template <class T>
using CloudResult = std::expected<T, CloudRequestError>;

inline std::unexpected<CloudRequestError> cloud_failure(std::string message,
                                                        std::optional<std::uint16_t> status = std::nullopt) {
  return std::unexpected(CloudRequestError{std::move(message), status});
}

}  // namespace velk::daemon::cloud
