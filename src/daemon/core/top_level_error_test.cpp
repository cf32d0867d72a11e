#include "daemon/core/top_level_error.h"

#include <gtest/gtest.h>

namespace velk::daemon::core {
namespace {

using foundation::DaemonError;

TEST(TopLevelError, PlainMessageHasNoCauses) {
  EXPECT_EQ(TopLevelError::message("missing --service-update-handoff-unit").report(),
            "Error: missing --service-update-handoff-unit\n");
}

TEST(TopLevelError, ContextOverAMessageHasOneIndentedCause) {
  EXPECT_EQ(TopLevelError::with_context("failed to record runtime health snapshot",
                                        DaemonError::message("systemctl said no"))
                .report(),
            "Error: failed to record runtime health snapshot\n\nCaused by:\n    systemctl said no\n");
}

TEST(TopLevelError, IoCauseChainIsNumbered) {
  EXPECT_EQ(TopLevelError::with_context("failed to complete delayed runtime-cleanup handoff", DaemonError::io(2)).report(),
            "Error: failed to complete delayed runtime-cleanup handoff\n\nCaused by:\n"
            "    0: I/O error: No such file or directory (os error 2)\n"
            "    1: No such file or directory (os error 2)\n");
}

TEST(TopLevelError, DeviceCauseCarriesItsOwnCause) {
  const auto e = TopLevelError::with_context(
      "failed to sync daemon runtime state to velk Cloud",
      DaemonError::device(common::DeviceError::json("missing field `wifi` at line 9 column 1")));
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"device state error: JSON error: missing field `wifi` at line 9 column 1",
                                                   "JSON error: missing field `wifi` at line 9 column 1",
                                                   "missing field `wifi` at line 9 column 1"}));
  EXPECT_NE(e.report().find("\n    2: missing field `wifi` at line 9 column 1\n"), std::string::npos);
}

TEST(TopLevelError, CauseOfSeveralLinesStaysIndented) {
  EXPECT_EQ(TopLevelError::with_context("failed to complete delayed service-update handoff",
                                        DaemonError::message("Job failed.\nSee journal."))
                .report(),
            "Error: failed to complete delayed service-update handoff\n\nCaused by:\n"
            "    Job failed.\n    See journal.\n");
  const auto numbered = TopLevelError::with_context("ctx", DaemonError::json("bad\nvalue")).report();
  EXPECT_EQ(numbered, "Error: ctx\n\nCaused by:\n    0: JSON error: bad\n       value\n    1: bad\n       value\n");
}

}  // namespace
}  // namespace velk::daemon::core
