#include "tunnel/mount_table.h"

#include <gtest/gtest.h>

namespace velk::tunnel {
namespace {

using Layers = std::optional<std::vector<std::string>>;

// Super options as the kernel shows them, with the layers the overlay is made of.
TEST(MountTable, OverlayLayersFromTheirShownOptions) {
  const struct {
    const char* options;
    Layers layers;
  } cases[] = {
      {R"(rw,lowerdir=/l\040w\134:er:/lo2,upperdir=/up,workdir=/work,uuid=on)",
       std::vector<std::string>{"/l w:er", "/lo2", "/up", "/work"}},
      {R"(ro,lowerdir=/a\040b\134\054c\134:d:/e)", std::vector<std::string>{"/a b,c:d", "/e"}},
      // Data-only layers after "::".
      {"ro,lowerdir=/a:/b::/data", std::vector<std::string>{"/a", "/b", "/data"}},
      // Layers added one at a time (the new mount interface).
      {R"(rw,lowerdir+=/a\054b,lowerdir+=/c,datadir+=/d,upperdir=/u,workdir=/w)",
       std::vector<std::string>{"/a,b", "/c", "/d", "/u", "/w"}},
      // A backslash before anything but three octal digits: overlay's own escape in a list, kept
      // in a single name.
      {R"(ro,lowerdir=/a\12,lowerdir+=/b\)", std::vector<std::string>{"/a12", "/b\\"}},
      {"rw,upperdir=/u,workdir=/w", std::nullopt},
      {"rw,lowerdir=,lowerdir+=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_layers(c.options), c.layers) << c.options;
  }
}

TEST(MountTable, FindsAMountsTypeAndSuperOptionsByItsShownId) {
  const std::string table =
      "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "48 1 0:40 / /mnt/a\\040b rw master:3 - overlay ov\\040x rw,lowerdir=/l\n"
      "480 1 0:41 / /x rw - tmpfs tmpfs rw\n"
      "49 1 0:42 / /cut rw\n";
  const auto root = find_mount(table, 1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->type, "ext4");
  EXPECT_EQ(root->super_options, "rw,errors=remount-ro");
  const auto overlay = find_mount(table, 48);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->type, "overlay");
  EXPECT_EQ(overlay->super_options, "rw,lowerdir=/l");
  EXPECT_EQ(find_mount(table, 480)->type, "tmpfs");
  EXPECT_FALSE(find_mount(table, 49)) << "no type";
  EXPECT_FALSE(find_mount(table, 4)) << "not there";
}

}  // namespace
}  // namespace velk::tunnel
