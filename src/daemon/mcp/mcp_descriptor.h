#pragma once
// How the agent runtime reaches one managed MCP server: the descriptor the cloud sends in a
// refresh job and the daemon writes into the server files and the manifest.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::mcp {

// {"additionalProperties": false, "type": "object"}: an object that admits no properties.
common::json::Value default_ondrel_mcp_input_schema();

struct OndrelMcpAuthDescriptor {
  std::string type;
  std::string token_ref;
  std::optional<std::string> header_name;  // null reads as absent; never written as null
  bool operator==(const OndrelMcpAuthDescriptor&) const = default;
};

struct OndrelMcpToolDefinition {
  std::string name;
  std::string description;
  // Generic JSON: keys sorted at every level; null is a value of its own and stays null.
  common::json::Value input_schema = default_ondrel_mcp_input_schema();
  bool operator==(const OndrelMcpToolDefinition&) const = default;
};

struct OndrelMcpServerDescriptor {
  std::string id;
  std::string name;
  std::string endpoint;
  OndrelMcpAuthDescriptor auth;
  std::vector<std::string> capabilities;
  std::vector<std::string> tools;
  std::vector<OndrelMcpToolDefinition> tool_definitions;
  bool operator==(const OndrelMcpServerDescriptor&) const = default;
};

}  // namespace velk::daemon::mcp

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpAuthDescriptor> {
  using R = velk::daemon::mcp::OndrelMcpAuthDescriptor;
  static constexpr std::string_view name = "OndrelMcpAuthDescriptor";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &R::type), required("tokenRef", &R::token_ref),
                      optional("headerName", &R::header_name)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpToolDefinition> {
  using R = velk::daemon::mcp::OndrelMcpToolDefinition;
  static constexpr std::string_view name = "OndrelMcpToolDefinition";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("name", &R::name), required("description", &R::description),
                      defaulted("inputSchema", &R::input_schema)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpServerDescriptor> {
  using R = velk::daemon::mcp::OndrelMcpServerDescriptor;
  static constexpr std::string_view name = "OndrelMcpServerDescriptor";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("id", &R::id),
                      required("name", &R::name),
                      required("endpoint", &R::endpoint),
                      required("auth", &R::auth),
                      required("capabilities", &R::capabilities),
                      required("tools", &R::tools),
                      defaulted("toolDefinitions", &R::tool_definitions)};
  }
};
