#include "daemon/mcp/required_mcp_prompt.h"

#include <gtest/gtest.h>

namespace velk::daemon::mcp {
namespace {

const std::string kRequiredPrompt(REQUIRED_MCP_SYSTEM_PROMPT);

std::string with_one_character_changed() {
  std::string changed = kRequiredPrompt;
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'x' ? 'y' : 'x';
  return changed;
}

TEST(RequiredMcpPrompt, EnsureMergesTheAdditionWithTheRequiredPrompt) {
  const struct {
    const char* what;
    std::optional<std::string> addition;
    std::string result;
  } cases[] = {
      {"none", std::nullopt, kRequiredPrompt},
      {"empty", "", kRequiredPrompt},
      {"white space only", " \n\t\xE2\x80\x83", kRequiredPrompt},
      {"an addition", "Be brief.", "Be brief.\n\n" + kRequiredPrompt},
      {"an addition with spaces around it", " Be brief. ", "Be brief.\n\n" + kRequiredPrompt},
      {"the prompt inside other text", "  Before. " + kRequiredPrompt + " After.\n", "Before. " + kRequiredPrompt + " After."},
      {"the prompt with one character changed", with_one_character_changed(),
       with_one_character_changed() + "\n\n" + kRequiredPrompt},
      {"the prompt and a space", kRequiredPrompt + " ", kRequiredPrompt},
  };
  for (const auto& c : cases) {
    const std::string once = ensure_required_mcp_system_prompt(c.addition);
    EXPECT_EQ(once, c.result) << c.what;
    EXPECT_EQ(ensure_required_mcp_system_prompt(once), once) << c.what << ": applying it twice";
  }
}

TEST(RequiredMcpPrompt, OneLineOfAsciiButForEmDashes) {
  ASSERT_FALSE(kRequiredPrompt.empty());
  EXPECT_EQ(kRequiredPrompt.find_first_of("\n\r"), std::string::npos);
  EXPECT_NE(kRequiredPrompt.front(), ' ');
  EXPECT_NE(kRequiredPrompt.back(), ' ');
  const std::string em_dash = "\xE2\x80\x94";
  for (std::size_t i = 0; i < kRequiredPrompt.size(); ++i) {
    const auto byte = static_cast<unsigned char>(kRequiredPrompt[i]);
    if (byte >= 0x80) {
      ASSERT_EQ(kRequiredPrompt.compare(i, em_dash.size(), em_dash), 0) << "a byte outside ASCII at " << i;
      i += em_dash.size() - 1;
    } else {
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "a control byte at " << i;
    }
  }
}

TEST(RequiredMcpPrompt, SevenSectionsInOrderEachWithItsTools) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"Attested-context tools",
       {"velk-attested-context", "applications.create", "agents.create", "applications.list", "agents.list",
        "applications.build", "applications.reset-build", "applications.archive", "applications.unarchive",
        "applications.delete", "applications.publish", "applications.unpublish", "applications.visibility",
        "applications.linked-teams", "applications.link-team", "applications.unlink-team", "tags.create",
        "tags.add-to-session", "sessions.list", "chat.sessions.documents.add", "files.documents.add", "teams.list",
        "teams.create", "business subscription", "teams.invite", "teams.members", "sessions.link-team",
        "sessions.unlink-team", "sessions.teams", "teams.inbox.list"}},
      {"Kanban tools",
       {"kanban.projects.detail", "kanban.projects.list", "kanban.projects.create", "kanban.tasks.list",
        "kanban.tasks.create", "kanban.tasks.move", "kanban.tasks.assign", "kanban.tasks.comment",
        "kanban.tasks.update", "kanban.tasks.execute"}},
      {"Calendar tools",
       {"calendar.events.list", "calendar.events.create", "calendar.events.update", "calendar.events.delete",
        "calendar.availability.list", "teams.messages.*"}},
      {"CRM tools",
       {"crm.contacts.list", "crm.contacts.detail", "crm.opportunities.list", "crm.opportunities.detail",
        "crm.activities.list", "crm.products.list", "crm.invoices.list", "crm.contacts.draft",
        "crm.opportunities.draft", "crm.invoices.draft", "crm.invoices.line-items.add",
        "crm.invoices.line-items.remove", "crm.invoices.status", "crm.drafts.list", "crm.drafts.attest",
        "crm.drafts.reject"}},
      {"Entity detail tools",
       {"sessions.detail", "sessions.list", "devices.list", "devices.detail", "applications.detail",
        "teams.messages.thread"}},
      {"One rule for all of the above", {"compile-application", "applications.create", "agents.create"}},
      {"Marketplace tools, version 1",
       {"marketplace.listings.search", "marketplace.listings.create", "marketplace.listings.attest",
        "marketplace.rfps.create", "marketplace.rfps.search", "marketplace.rfps.attest",
        "marketplace.rfps.bids.create", "marketplace.rfps.bids.attest", "marketplace.rfps.bids.accept",
        "marketplace.orders.list", "marketplace.orders.create", "marketplace.orders.confirm_delivery",
        "marketplace.wallets.create", "marketplace.wallets.attest"}},
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string heading = "Section " + std::to_string(i + 1) + " of 7 \xE2\x80\x94 " + sections[i].first;
    const std::size_t at = kRequiredPrompt.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    if (!starts.empty()) {
      EXPECT_GT(at, starts.back()) << heading;
    }
    starts.push_back(at);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : kRequiredPrompt.size();
    const std::string_view body = std::string_view(kRequiredPrompt).substr(starts[i], end - starts[i]);
    std::size_t previous = 0;
    for (const std::string& tool : sections[i].second) {
      const std::size_t at = body.find(tool, previous);
      EXPECT_NE(at, std::string_view::npos) << tool << " in order in section " << i + 1;
      if (at != std::string_view::npos) previous = at;
    }
  }
}

}  // namespace
}  // namespace velk::daemon::mcp
