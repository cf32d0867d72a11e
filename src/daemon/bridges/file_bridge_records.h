#pragma once
// The file bridge's records on the wire: the operation the cloud hands out, and the listing of a
// folder that most completions carry as their result.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::bridges {

struct ClaimDeviceFileOperationResponse {
  std::string operation_id;
  std::string operation;  // compared exactly
  std::string mode;       // also quoted in the summary as received
  std::string path;       // also quoted in the summary as received
  std::optional<std::string> file_name;        // upload_file
  std::optional<std::string> contents_base64;  // write_file, create_file, upload_file
  std::optional<std::string> content_type;     // read, not used
  bool append = false;     // write_file
  bool recursive = false;  // delete_path
  bool operator==(const ClaimDeviceFileOperationResponse&) const = default;
};

struct DeviceFileEntry {
  std::string name;  // invalid UTF-8 replaced
  std::string path;  // display path
  std::string kind;  // "directory", "file", "symlink" or "other"
  std::optional<std::uint64_t> size_bytes;     // files only
  std::optional<std::string> modified_at_iso;  // from 1970 on
  bool is_readonly = false;                    // no write bit at all
  bool operator==(const DeviceFileEntry&) const = default;
};

struct DeviceFileListResponse {
  std::string mode;  // "ondrel" or "full"
  std::string root_label;
  std::string path;
  std::vector<DeviceFileEntry> entries;
  bool operator==(const DeviceFileListResponse&) const = default;
};

}  // namespace velk::daemon::bridges

template <>
struct velk::common::json::Record<velk::daemon::bridges::ClaimDeviceFileOperationResponse> {
  using R = velk::daemon::bridges::ClaimDeviceFileOperationResponse;
  static constexpr std::string_view name = "ClaimDeviceFileOperationResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("operationId", &R::operation_id), required("operation", &R::operation),
                      required("mode", &R::mode),                required("path", &R::path),
                      optional("fileName", &R::file_name),       optional("contentsBase64", &R::contents_base64),
                      optional("contentType", &R::content_type), defaulted("append", &R::append),
                      defaulted("recursive", &R::recursive)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::bridges::DeviceFileEntry> {
  using R = velk::daemon::bridges::DeviceFileEntry;
  static constexpr std::string_view name = "DeviceFileEntry";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("name", &R::name),
                      required("path", &R::path),
                      required("kind", &R::kind),
                      optional("sizeBytes", &R::size_bytes),
                      optional("modifiedAtIso", &R::modified_at_iso),
                      required("isReadonly", &R::is_readonly)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::bridges::DeviceFileListResponse> {
  using R = velk::daemon::bridges::DeviceFileListResponse;
  static constexpr std::string_view name = "DeviceFileListResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("mode", &R::mode), required("rootLabel", &R::root_label), required("path", &R::path),
                      required("entries", &R::entries)};
  }
};
