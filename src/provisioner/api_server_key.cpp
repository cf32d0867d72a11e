#include "provisioner/api_server_key.h"

#include <cstdlib>

#include "common/utf8.h"

namespace velk::provisioner {

std::string ondrel_api_server_key() {
  const char* value = std::getenv(kApiServerKeyVariable);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::string(kDefaultApiServerKey);
  return value;
}

}  // namespace velk::provisioner
