#include "daemon/apps/agent_compile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/json_record.h"
#include "daemon/apps/application_folders.h"
#include "daemon/apps/job_payload_reading.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/text_file_writer.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::apps {
namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::FileDescriptor;
using foundation::Result;
using foundation::Status;

namespace {

bool names_a_path(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// Every tool file must stay inside "tools" and the agent folder must be a folder of its own in
// "Agents"; the cloud's names are refused before anything is written.
Status check_bundle_names(const CompileAgentJobPayload& payload) {
  for (const auto& source : payload.application_sources) {
    if (names_a_path(source.application_slug)) {
      return fail_message(fmt::format(
          "compile-agent job payload was invalid: applicationSlug '{}' cannot name a file inside tools",
          source.application_slug));
    }
  }
  if (normalize_application_project_slug(payload.agent_slug, "").empty()) {
    const std::string& id = payload.agent_id;
    if (id.empty() || id == "." || id == ".." || names_a_path(id)) {
      return fail_message(fmt::format(
          "compile-agent job payload was invalid: agentId '{}' cannot name a folder of its own inside Agents", id));
    }
  }
  return {};
}

std::string agent_folder_name(const CompileAgentJobPayload& payload) {
  return normalize_application_project_slug(payload.agent_slug, payload.agent_id);
}

// The folder `name` inside `parent_fd`, created when missing and opened without following a link.
Result<FileDescriptor> open_own_folder(int parent_fd, const std::string& name, const fs::path& path) {
  auto folder = foundation::walk_folders_below(parent_fd, path.parent_path(), name, true);
  if (!folder) return fail(folder.error().to_error());
  return std::move(*folder);
}

Status write_bundle_file(int folder_fd, const std::string& name, std::string_view content, const fs::path& path) {
  if (const int error = foundation::write_regular_file_at(folder_fd, name.c_str(), content); error != 0) {
    return foundation::io_failure(error, path.string());
  }
  return {};
}

// The keys that the descriptor and the compilation record share; a generic object writes its
// keys in byte order.
common::json::Value agent_counts(const CompileAgentJobPayload& p, std::string_view compiled_at) {
  common::json::Value v = common::json::Value::object();
  v["agentId"] = p.agent_id;
  v["agentName"] = p.agent_name;
  v["agentSlug"] = p.agent_slug;
  v["applicationSourceCount"] = static_cast<std::uint64_t>(p.application_sources.size());
  v["compiledAtIso"] = std::string(compiled_at);
  v["sessionSourceCount"] = static_cast<std::uint64_t>(p.session_sources.size());
  v["toolCount"] = static_cast<std::uint64_t>(p.application_sources.size());
  return v;
}

std::string descriptor_json(const CompileAgentJobPayload& p, std::string_view compiled_at) {
  common::json::Value v = agent_counts(p, compiled_at);
  v["goal"] = p.agent_goal ? common::json::Value(*p.agent_goal) : common::json::Value(nullptr);
  return common::json::dump_pretty(v);
}

std::string compilation_log_json(const CompileAgentJobPayload& p, std::string_view compiled_at) {
  common::json::Value v = agent_counts(p, compiled_at);
  v["status"] = "built";
  return common::json::dump_pretty(v);
}

std::string execution_state_json(std::string_view compiled_at) {
  common::json::Value v = common::json::Value::object();
  v["compiledAtIso"] = std::string(compiled_at);
  v["status"] = "compiled";
  return common::json::dump_pretty(v);
}

std::string escape_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string skill_markdown(const CompileAgentJobPayload& p) {
  std::string out = "---\n";
  out += "name: " + p.agent_slug + "\n";
  out += p.agent_description ? "description: " + escape_quotes(*p.agent_description) + "\n"
                             : "description: Compiled agent " + p.agent_name + "\n";
  out += "version: 1.0.0\n---\n\n";
  out += "# " + p.agent_name + "\n\n";
  out += (p.agent_goal ? *p.agent_goal : std::string("Compiled velk agent.")) + "\n\n";
  if (!p.application_sources.empty()) {
    out += "## Connected Applications\n\n";
    for (const auto& a : p.application_sources) {
      out += "- **" + a.application_name + "**";
      if (a.application_description) out += ": " + *a.application_description;
      if (a.application_build_status) out += " [build: " + *a.application_build_status + "]";
      out += "\n";
    }
    out += "\n";
  }
  if (!p.session_sources.empty()) {
    out += "## Session Sources\n\n";
    for (const auto& s : p.session_sources) {
      out += "- **" + s.title + "** (" + s.source_kind + ") \u2014 " + s.state + "\n";
    }
    out += "\n";
  }
  out += "## Instructions\n\n";
  out +=
      "Follow the goal above. Use the connected application tools when relevant. Refer to session sources for "
      "context and behavioral patterns.\n";
  return out;
}

std::string config_yaml(const CompileAgentJobPayload& p) {
  std::string out = "# Auto-generated agent configuration\nagent:\n";
  out += "  name: " + p.agent_name + "\n";
  out += "  slug: " + p.agent_slug + "\n";
  if (!p.application_sources.empty()) {
    out += "  tools:\n";
    for (const auto& a : p.application_sources) out += "    - " + a.application_slug + "\n";
  }
  return out;
}

std::string tool_markdown(const CompileAgentApplicationSourcePayload& a) {
  std::string out = "# " + a.application_name + "\n\n";
  if (a.application_description) out += *a.application_description + "\n\n";
  out += "Application ID: " + a.application_id + "\n";
  out += "Slug: " + a.application_slug + "\n";
  if (a.application_project_path) out += "Project path: " + *a.application_project_path + "\n";
  if (a.application_build_status) out += "Build status: " + *a.application_build_status + "\n";
  out += "\n## Usage\n\n";
  out += "This tool is backed by the **" + a.application_name + "** application. ";
  out += a.application_build_status == "succeeded"
             ? "The application has been compiled and its project is available on-device."
             : "Refer to the application's session sources for context.";
  out += "\n";
  return out;
}

}  // namespace

Status materialize_agent_artifact(const fs::path& agent_dir, const CompileAgentJobPayload& payload,
                                  std::string_view compiled_at_iso) {
  VELK_TRY(check_bundle_names(payload));
  const std::string name = agent_dir.filename().string();
  if (name.empty() || name == "." || name == ".." || names_a_path(name)) return foundation::io_failure(EINVAL, agent_dir.string());
  // The root is opened afresh and walked down to the folder, never through a link; the folder
  // must be one of its "Agents".
  const ApplicationRoot tree = VELK_TRY(open_application_root());
  if (agent_dir.parent_path().lexically_normal() != (tree.path() / "Agents").lexically_normal()) {
    return foundation::io_failure(EINVAL, agent_dir.string());
  }
  const FileDescriptor agents = VELK_TRY(open_own_folder(tree.root.get(), "Agents", tree.path() / "Agents"));
  const FileDescriptor agent = VELK_TRY(open_own_folder(agents.get(), name, agent_dir));
  const FileDescriptor tools = VELK_TRY(open_own_folder(agent.get(), "tools", agent_dir / "tools"));
  const FileDescriptor state = VELK_TRY(open_own_folder(agent.get(), ".velk", agent_dir / ".velk"));

  auto write = [&](const FileDescriptor& folder, const fs::path& relative, std::string_view content) {
    return write_bundle_file(folder.get(), relative.filename().string(), content, agent_dir / relative);
  };
  VELK_TRY(write(agent, "velk.agent.json", descriptor_json(payload, compiled_at_iso)));
  VELK_TRY(write(agent, "SKILL.md", skill_markdown(payload)));
  VELK_TRY(write(agent, "config.yaml", config_yaml(payload)));
  for (const auto& source : payload.application_sources) {
    VELK_TRY(write_bundle_file(tools.get(), source.application_slug + ".md", tool_markdown(source),
                               agent_dir / "tools" / (source.application_slug + ".md")));
  }
  VELK_TRY(write(state, ".velk/session-sources.json", common::json::to_pretty(payload.session_sources)));
  VELK_TRY(write(state, ".velk/application-sources.json", common::json::to_pretty(payload.application_sources)));
  VELK_TRY(write(state, ".velk/compilation-log.json", compilation_log_json(payload, compiled_at_iso)));
  VELK_TRY(write(state, ".velk/execution-state.json", execution_state_json(compiled_at_iso)));
  return {};
}

Result<reports::CloudJobCompletion> compile_agent(const reports::CloudRemoteJob& job, std::string_view device_name) {
  const auto payload = VELK_TRY(read_job_payload<CompileAgentJobPayload>(job, "compile-agent"));
  VELK_TRY(check_bundle_names(payload));
  const fs::path root = VELK_TRY(open_application_root()).path();
  const fs::path agent_dir = root / "Agents" / agent_folder_name(payload);
  VELK_TRY(materialize_agent_artifact(agent_dir, payload, job.updated_at_iso));
  return succeeded_job(fmt::format("Agent '{}' compiled on {}; artifact written to {} ({} session sources, {} application sources).",
                                   payload.agent_name, device_name, foundation::decode_utf8_lossy(agent_dir.string()),
                                   payload.session_sources.size(), payload.application_sources.size()));
}

}  // namespace velk::daemon::apps
