#include "daemon/mcp/mcp_descriptor.h"

namespace velk::daemon::mcp {

common::json::Value default_ondrel_mcp_input_schema() {
  return common::json::Value{{"additionalProperties", false}, {"type", "object"}};
}

}  // namespace velk::daemon::mcp
