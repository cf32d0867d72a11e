#include "daemon/cloud/cloud_endpoints.h"

#include "daemon/cloud/cloud_http.h"
#include "daemon/cloud/cloud_url.h"

namespace velk::daemon::cloud {

const CloudEndpoint& cloud_endpoint(CloudEndpointId id) {
  return kCloudEndpoints[static_cast<std::size_t>(id) - 1];
}

std::size_t cloud_answer_cap(CloudEndpointId id) {
  return id == CloudEndpointId::FileOperationClaimNext ? kFileOperationClaimAnswerBytes : kMaxCloudAnswerBodyBytes;
}

std::string fill_path_template(std::string_view path_template, std::initializer_list<std::string_view> values) {
  std::string path;
  path.reserve(path_template.size() + 64);
  auto value = values.begin();
  std::size_t pos = 0;
  while (pos < path_template.size()) {
    const auto slot = path_template.find("{}", pos);
    if (slot == std::string_view::npos || value == values.end()) {
      path.append(path_template.substr(pos));
      break;
    }
    path.append(path_template.substr(pos, slot - pos));
    path.append(encode_path_segment(*value++));
    pos = slot + 2;
  }
  return path;
}

}  // namespace velk::daemon::cloud
