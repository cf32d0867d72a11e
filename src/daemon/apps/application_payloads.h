#pragma once
// The payloads of the application jobs and the cloud's list of active tunnels. Header-only, so
// the fuzz harness for cloud records reads them without linking the applications library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::apps {

struct MaterializeApplicationPlaceholderJobPayload {
  std::string application_id;
  std::string application_name;
  std::optional<std::string> description;
  std::string project_slug;
  std::optional<std::string> project_path;
  bool operator==(const MaterializeApplicationPlaceholderJobPayload&) const = default;
};

struct DeleteApplicationJobPayload {
  std::string application_id;
  std::optional<std::string> project_slug;
  std::optional<std::string> project_path;
  std::optional<std::string> tunnel_id;
  std::optional<std::string> public_slug;
  bool operator==(const DeleteApplicationJobPayload&) const = default;
};

struct PublishApplicationJobPayload {
  std::string application_id;
  std::string tunnel_id;
  std::string public_slug;
  std::optional<std::string> visibility;
  std::int32_t local_port = 0;
  std::optional<std::string> project_slug;
  std::optional<std::string> project_path;
  std::optional<std::string> apps_domain;
  bool operator==(const PublishApplicationJobPayload&) const = default;
};

struct UnpublishApplicationJobPayload {
  std::string application_id;
  std::optional<std::string> tunnel_id;
  std::optional<std::string> public_slug;
  bool operator==(const UnpublishApplicationJobPayload&) const = default;
};

struct DeviceTunnelListItem {
  std::string tunnel_id;
  std::string application_id;
  std::string public_slug;
  std::string visibility;
  std::int32_t local_port = 0;
  std::optional<std::string> project_slug;
  std::optional<std::string> apps_domain;
  bool operator==(const DeviceTunnelListItem&) const = default;
};

// "tunnels" absent reads as an empty list; null is an error.
struct DeviceActiveTunnelsResponse {
  std::vector<DeviceTunnelListItem> tunnels;
  bool operator==(const DeviceActiveTunnelsResponse&) const = default;
};

}  // namespace velk::daemon::apps

template <>
struct velk::common::json::Record<velk::daemon::apps::MaterializeApplicationPlaceholderJobPayload> {
  using R = velk::daemon::apps::MaterializeApplicationPlaceholderJobPayload;
  static constexpr std::string_view name = "MaterializeApplicationPlaceholderJobPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("applicationId", &R::application_id), required("applicationName", &R::application_name),
                      optional("description", &R::description), required("projectSlug", &R::project_slug),
                      optional("projectPath", &R::project_path)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::DeleteApplicationJobPayload> {
  using R = velk::daemon::apps::DeleteApplicationJobPayload;
  static constexpr std::string_view name = "DeleteApplicationJobPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("applicationId", &R::application_id), optional("projectSlug", &R::project_slug),
                      optional("projectPath", &R::project_path), optional("tunnelId", &R::tunnel_id),
                      optional("publicSlug", &R::public_slug)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::PublishApplicationJobPayload> {
  using R = velk::daemon::apps::PublishApplicationJobPayload;
  static constexpr std::string_view name = "PublishApplicationJobPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("applicationId", &R::application_id), required("tunnelId", &R::tunnel_id),
                      required("publicSlug", &R::public_slug),       optional("visibility", &R::visibility),
                      required("localPort", &R::local_port),         optional("projectSlug", &R::project_slug),
                      optional("projectPath", &R::project_path),     optional("appsDomain", &R::apps_domain)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::UnpublishApplicationJobPayload> {
  using R = velk::daemon::apps::UnpublishApplicationJobPayload;
  static constexpr std::string_view name = "UnpublishApplicationJobPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("applicationId", &R::application_id), optional("tunnelId", &R::tunnel_id),
                      optional("publicSlug", &R::public_slug)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::DeviceTunnelListItem> {
  using R = velk::daemon::apps::DeviceTunnelListItem;
  static constexpr std::string_view name = "DeviceTunnelListItem";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("tunnelId", &R::tunnel_id),     required("applicationId", &R::application_id),
                      required("publicSlug", &R::public_slug), required("visibility", &R::visibility),
                      required("localPort", &R::local_port),   optional("projectSlug", &R::project_slug),
                      optional("appsDomain", &R::apps_domain)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::DeviceActiveTunnelsResponse> {
  using R = velk::daemon::apps::DeviceActiveTunnelsResponse;
  static constexpr std::string_view name = "DeviceActiveTunnelsResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{defaulted("tunnels", &R::tunnels)};
  }
};
