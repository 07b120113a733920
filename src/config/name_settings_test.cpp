// Tests of the settings that name a file: only plain names are taken, and
// a refused value gives the setting's default.
#include "config/name_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/properties2.h"
#include "testing/temp_dir.h"

namespace vx {
namespace {

// Each row gives all three settings the same value. Names that only start with dots, such as
// "..name" or ".real", pass. Any slash, or an exact "." or "..", yields the defaults qvxsh,
// .vxaudit and audit.
TEST(NameSettings, OnlyPlainNamesAreTaken) {
  struct Case {
    // An empty string differs from nullptr: it writes "key = " lines, so the setting exists with
    // an empty value and is refused.
    const char* configured;  // nullptr: the setting is absent
    std::string product, extension, socket;
  } cases[] = {
      {nullptr, "qvxsh", ".vxaudit", "audit"},
      {"auditsh", "auditsh", "auditsh", "auditsh"},
      {".real", ".real", ".real", ".real"},
      {"..name", "..name", "..name", "..name"},
      {"../../etc/passwd", "qvxsh", ".vxaudit", "audit"},
      {"sub/name", "qvxsh", ".vxaudit", "audit"},
      {"/etc/passwd", "qvxsh", ".vxaudit", "audit"},
      {"name/", "qvxsh", ".vxaudit", "audit"},
      {".", "qvxsh", ".vxaudit", "audit"},
      {"..", "qvxsh", ".vxaudit", "audit"},
      {"", "qvxsh", ".vxaudit", "audit"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured ? c.configured : "(absent)");
    std::string text;
    if (c.configured)
      for (const Setting& setting : kNameSettings) text += std::string(setting.key) + " = " + c.configured + "\n";
    // A new object per row, loaded from that row's text alone.
    CProperties2 config;
    config.load(dir.write("names.conf", text));
    EXPECT_EQ(plainNameSetting(config, kProductShellName), c.product);
    EXPECT_EQ(plainNameSetting(config, kRealCommandExtension), c.extension);
    EXPECT_EQ(plainNameSetting(config, kDaemonSocketName), c.socket);
  }
}

// The key printed, vxsh.shell.name, comes from kProductShellName, and the value is quoted exactly
// as given.
TEST(NameSettings, RefusalNamesTheSettingAndTheValue) {
  EXPECT_EQ(refusedNameText(kProductShellName, "../x"),
            "Setting vxsh.shell.name = \"../x\" is refused: it must be a plain file name (not empty, no '/', not '.' "
            "or '..').");
}

}  // namespace
}  // namespace vx
