#include "daemon/mcp/mcp_repair.h"

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/required_mcp_prompt.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::mcp {

namespace {

foundation::Result<ManagedMcpRepairOutcome> repair_locked(const ManagedMcpLayout& layout) {
  ManagedMcpRepairOutcome outcome;
  const auto text = VELK_TRY(read_managed_mcp_manifest_text(layout.manifest_path));
  if (!text) return outcome;
  const auto manifest = parse_managed_mcp_manifest(*text);
  if (!manifest) {
    foundation::log::warn(
        "Skipping managed MCP prompt repair because the on-disk manifest is malformed",
        {{"manifest_path", layout.manifest_path.string()},
         {"detail", common::redact_secret_like_text(foundation::truncate_text(manifest.error().detail(), 200))}});
    return outcome;
  }

  VELK_TRY(ensure_private_folder(layout.prompts_dir));
  VELK_TRY(ensure_private_folder(layout.skills_dir));
  // Checked every time: a deleted or edited file comes back as it should be, one that is right is
  // not written again.
  for (const OndrelMcpServerFile& server : manifest->servers) {
    if (!server.required || !server.skill) continue;
    const OndrelMcpSkillRegistration& skill = *server.skill;
    if (!is_safe_manifest_skill_name(skill.name, layout.manifest_path)) continue;
    const auto prompt_path = layout.prompt_file(skill.name);
    VELK_TRY(write_private_file(prompt_path, ensure_required_mcp_system_prompt(skill.system_prompt_addition)));
    outcome.prompt_paths.push_back(foundation::path_text(prompt_path));
    const auto skill_path = layout.skill_file(skill.name);
    VELK_TRY(write_private_file(skill_path, common::json::to_pretty(skill)));
    outcome.skill_paths.push_back(foundation::path_text(skill_path));
  }
  outcome.manifest_present = true;
  return outcome;
}

}  // namespace

foundation::Result<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path& setup_root) {
  const ManagedMcpLayout layout =
      ManagedMcpLayout::from_paths(provisioner::ProvisionerPaths::from_setup_root(setup_root));
  // The refresh job runs beside the sync: under the manifest's lock neither writes files of a
  // manifest the other has replaced.
  return foundation::with_state_file_lock(layout.manifest_path, [&] { return repair_locked(layout); });
}

}  // namespace velk::daemon::mcp
