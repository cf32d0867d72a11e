#include "testing/fake_file_operations.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace velk::testing {

std::string file_operation_json(const FakeFileOperation& operation) {
  nlohmann::ordered_json answer = {{"operationId", operation.operation_id},
                                   {"operation", operation.operation},
                                   {"mode", operation.mode},
                                   {"path", operation.path}};
  if (operation.file_name) answer["fileName"] = *operation.file_name;
  if (operation.contents_base64) answer["contentsBase64"] = *operation.contents_base64;
  if (operation.append) answer["append"] = *operation.append;
  if (operation.recursive) answer["recursive"] = *operation.recursive;
  return answer.dump();
}

FakeFileOperation list_folder_operation(std::string operation_id, std::string path) {
  FakeFileOperation list;
  list.operation_id = std::move(operation_id);
  list.operation = "list_dir";
  list.mode = "full";
  list.path = std::move(path);
  return list;
}

void script_file_operation(FakeCloud& cloud, const FakeFileOperation& operation) {
  cloud.script(std::string(kFileOperationClaimRoute), FakeCloudResponse::json(200, file_operation_json(operation)));
}

}  // namespace velk::testing
