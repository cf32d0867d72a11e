#pragma once
// Queuing device file operations in the fake cloud: one typed claim answer on the file bridge's
// claim route. The completions come back in arrival order through
// FakeCloud::requests_on(kFileOperationCompleteRoute).

#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_cloud.h"

namespace velk::testing {

inline constexpr std::string_view kFileOperationClaimRoute = "POST /api/v1/devices/{}/files/operations/claim-next";
inline constexpr std::string_view kFileOperationCompleteRoute =
    "POST /api/v1/devices/{}/files/operations/{}/complete";

// One operation as the cloud hands it out; unset optionals are left out of the answer.
struct FakeFileOperation {
  std::string operation_id = "op-1";
  std::string operation;
  std::string mode = "ondrel";
  std::string path;
  std::optional<std::string> file_name;
  std::optional<std::string> contents_base64;
  std::optional<bool> append;
  std::optional<bool> recursive;
};

// A "list_dir" of the folder at the absolute `path` ("full" mode).
FakeFileOperation list_folder_operation(std::string operation_id, std::string path);

// The answer's JSON text.
std::string file_operation_json(const FakeFileOperation& operation);

// Queues the operation as the next 200 answer of the claim route.
void script_file_operation(FakeCloud& cloud, const FakeFileOperation& operation);

}  // namespace velk::testing
