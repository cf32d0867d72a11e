#pragma once
// The payload of a "compile-agent" job. The source records are also the bundle's source files,
// which write every key (an absent optional value as null). Header-only for the fuzz harness.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::apps {

struct CompileAgentSessionSourcePayload {
  std::string session_id;
  std::string title;
  std::optional<std::string> ondrel_session_id;
  std::string source_kind;
  std::optional<std::string> source_name;
  std::string state;
  std::string updated_at_iso;
  bool operator==(const CompileAgentSessionSourcePayload&) const = default;
};

struct CompileAgentApplicationSourcePayload {
  std::string application_id;
  std::string application_name;
  std::optional<std::string> application_description;
  std::string application_slug;
  std::optional<std::string> application_project_path;
  std::optional<std::string> application_build_status;
  std::optional<std::string> application_built_at_iso;
  std::optional<std::string> application_compilation_log_json;  // kept as text, never parsed
  bool operator==(const CompileAgentApplicationSourcePayload&) const = default;
};

struct CompileAgentJobPayload {
  std::string agent_id;
  std::string agent_name;
  std::optional<std::string> agent_description;
  std::optional<std::string> agent_goal;
  std::string agent_slug;
  std::string agent_path;      // read and not used
  std::string builder_prompt;  // read and not used
  std::vector<CompileAgentSessionSourcePayload> session_sources;
  std::vector<CompileAgentApplicationSourcePayload> application_sources;
  bool operator==(const CompileAgentJobPayload&) const = default;
};

}  // namespace velk::daemon::apps

template <>
struct velk::common::json::Record<velk::daemon::apps::CompileAgentSessionSourcePayload> {
  using R = velk::daemon::apps::CompileAgentSessionSourcePayload;
  static constexpr std::string_view name = "CompileAgentSessionSourcePayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("sessionId", &R::session_id),          required("title", &R::title),
                      nullable("ondrelSessionId", &R::ondrel_session_id), required("sourceKind", &R::source_kind),
                      nullable("sourceName", &R::source_name),        required("state", &R::state),
                      required("updatedAtIso", &R::updated_at_iso)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::CompileAgentApplicationSourcePayload> {
  using R = velk::daemon::apps::CompileAgentApplicationSourcePayload;
  static constexpr std::string_view name = "CompileAgentApplicationSourcePayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("applicationId", &R::application_id),
                      required("applicationName", &R::application_name),
                      nullable("applicationDescription", &R::application_description),
                      required("applicationSlug", &R::application_slug),
                      nullable("applicationProjectPath", &R::application_project_path),
                      nullable("applicationBuildStatus", &R::application_build_status),
                      nullable("applicationBuiltAtIso", &R::application_built_at_iso),
                      nullable("applicationCompilationLogJson", &R::application_compilation_log_json)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::apps::CompileAgentJobPayload> {
  using R = velk::daemon::apps::CompileAgentJobPayload;
  static constexpr std::string_view name = "CompileAgentJobPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("agentId", &R::agent_id),
                      required("agentName", &R::agent_name),
                      optional("agentDescription", &R::agent_description),
                      optional("agentGoal", &R::agent_goal),
                      required("agentSlug", &R::agent_slug),
                      required("agentPath", &R::agent_path),
                      required("builderPrompt", &R::builder_prompt),
                      required("sessionSources", &R::session_sources),
                      required("applicationSources", &R::application_sources)};
  }
};
