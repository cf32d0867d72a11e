#pragma once
// The payloads of the remote jobs that change the device, read with json::from_value from the
// job's "payload": an object with camelCase keys (unknown keys ignored), or an array of the
// values in declared order with trailing optional ones left out.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::jobs {

// "configure-ssh-access": only the key and its label are used.
struct ConfigureSshAccessPayload {
  std::string public_key;
  std::string label;
  std::string algorithm;
  std::string fingerprint;
  bool operator==(const ConfigureSshAccessPayload&) const = default;
};

// "sync-wallet-metadata": "status" is required and not used.
struct WalletMetadataPayload {
  std::string wallet_id;
  std::string custody_mode;
  std::optional<std::string> payout_destination;
  std::string status;
  bool operator==(const WalletMetadataPayload&) const = default;
};

// "execute-kanban-task": the ids are required and not used beyond that.
struct ExecuteKanbanTaskPayload {
  std::string execution_id;
  std::string task_id;
  std::string project_id;
  std::string project_name;
  std::string column_name;
  std::string title;
  std::optional<std::string> description;  // absent or null: none
  std::vector<std::string> parent_chain;   // absent: empty; null is an error
  std::vector<std::string> assignee_usernames;
  std::optional<std::string> due_at_utc;
  bool operator==(const ExecuteKanbanTaskPayload&) const = default;
};

}  // namespace velk::daemon::jobs

template <>
struct velk::common::json::Record<velk::daemon::jobs::ConfigureSshAccessPayload> {
  using R = velk::daemon::jobs::ConfigureSshAccessPayload;
  static constexpr std::string_view name = "ConfigureSshAccessPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("publicKey", &R::public_key), required("label", &R::label),
                      required("algorithm", &R::algorithm), required("fingerprint", &R::fingerprint)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::WalletMetadataPayload> {
  using R = velk::daemon::jobs::WalletMetadataPayload;
  static constexpr std::string_view name = "WalletMetadataPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("walletId", &R::wallet_id), required("custodyMode", &R::custody_mode),
                      listed_optional("payoutDestination", &R::payout_destination), required("status", &R::status)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::ExecuteKanbanTaskPayload> {
  using R = velk::daemon::jobs::ExecuteKanbanTaskPayload;
  static constexpr std::string_view name = "ExecuteKanbanTaskPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("executionId", &R::execution_id),
                      required("taskId", &R::task_id),
                      required("projectId", &R::project_id),
                      required("projectName", &R::project_name),
                      required("columnName", &R::column_name),
                      required("title", &R::title),
                      optional("description", &R::description),
                      defaulted("parentChain", &R::parent_chain),
                      defaulted("assigneeUsernames", &R::assignee_usernames),
                      optional("dueAtUtc", &R::due_at_utc)};
  }
};
