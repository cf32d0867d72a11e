#include "daemon/foundation/error_debug_form.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

struct DebugCase {
  std::string label;
  DaemonError error;
  std::string expected;
};

class ErrorDebugFormTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(ErrorDebugFormTest, NamesVariantWithContent) { EXPECT_EQ(debug_form(GetParam().error), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorDebugFormTest,
    ::testing::Values(
        DebugCase{"Message", DaemonError::message("cloud refused"), R"(Message("cloud refused"))"},
        DebugCase{"MessageEscaped", DaemonError::message("say \"hi\"\\\nnext\ttab\x01"),
                  R"(Message("say \"hi\"\\\nnext\ttab\u{1}"))"},
        DebugCase{"Io", DaemonError::io(ENOENT), "Io(No such file or directory (os error 2))"},
        DebugCase{"Json", DaemonError::json("missing field `x` at line 1 column 2"),
                  "Json(missing field `x` at line 1 column 2)"},
        DebugCase{"JsonWithLineBreak", DaemonError::json("unknown variant `a\nb`"), R"(Json(unknown variant `a\nb`))"},
        DebugCase{"DeviceJson",
                  DaemonError::device(common::DeviceError::json("missing field `wifi` at line 9 column 1")),
                  "Device(Json(missing field `wifi` at line 9 column 1))"},
        DebugCase{"DeviceIo", DaemonError::device(common::DeviceError::io(EISDIR)),
                  "Device(Io(Is a directory (os error 21)))"},
        DebugCase{"DeviceValidation", DaemonError::device(common::DeviceError::validation("bad \"ssid\"")),
                  R"(Device(Validation("bad \"ssid\"")))"}),
    [](const ::testing::TestParamInfo<DebugCase>& info) { return info.param.label; });

// The display form stays what callers put into summaries and last errors.
TEST(ErrorDebugFormTest, DisplayFormIsUnchanged) {
  const DaemonError error = DaemonError::message("say \"hi\"");
  EXPECT_EQ(error.to_string(), "say \"hi\"");
  EXPECT_EQ(debug_form(error), R"(Message("say \"hi\""))");
}

}  // namespace
}  // namespace velk::daemon::foundation
