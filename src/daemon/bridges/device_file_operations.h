#pragma once
// The seven file operations of the cloud file manager and the completion each one ends in.
// Every operation opens its own roots once (DeviceFileScope) and works through descriptors.
// Files travel whole in memory, up to the 50 MiB transfer limit.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/bridges/device_file_resolve.h"
#include "daemon/bridges/file_bridge_records.h"

namespace velk::daemon::bridges {

// Appends the DeviceFileDownloadResponse object ("fileName", "contentType", "byteCount",
// "contentsBase64") of an existing regular file (links followed) of at most 52,428,800 bytes to
// `out` as compact JSON. The file is read from the descriptor whose type and size were checked; a
// file that grows past the limit meanwhile fails too. A failure leaves `out` as it was.
Status download_device_file(DeviceFileScope& scope, std::string_view mode, std::string_view path, std::string& out);

// The same object for what `fd` holds, named `file_name`; `expected` is the size the file had when
// checked, and the bytes actually read are what counts. They are read straight into the end of the
// room their text takes in `out` and encoded there, so a download is held once, as its text.
// `out` keeps room for one more closing character.
Status append_download_response(std::string& out, std::string_view file_name, int fd, std::size_t expected);

// Standard padded Base64, white space trimmed around it and refused inside; at most 52,428,800
// decoded bytes.
Result<std::string> decode_device_file_contents(const std::optional<std::string>& contents);

// Runs the operation named by "operation" and appends its result to `out` as compact JSON. The
// operation's "contentsBase64" is consumed (released once decoded).
Status execute_claimed_file_operation(ClaimDeviceFileOperationResponse& operation, std::string& out);

// The completion of one operation as posted: the compact JSON of CompleteDeviceFileOperationRequest
// ("state", "summary", and "result" only on success), built in place.
struct CompleteDeviceFileOperationRequest {
  bool succeeded = false;
  std::string json;
};

// Never fails: a failure of the work becomes a "failed" completion.
CompleteDeviceFileOperationRequest complete_claimed_file_operation(ClaimDeviceFileOperationResponse operation);

// The failed completion of an operation whose claim was too large to read: its file is over the
// transfer limit, as a decoded one over it fails.
CompleteDeviceFileOperationRequest oversized_file_operation_completion();

}  // namespace velk::daemon::bridges
