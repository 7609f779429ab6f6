// The registry store behind CRegistry: writes, removals, persistence, and refusal to
// rewrite a store it cannot read.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/fixture_file.h"
#include "tests/support/test_paths.h"

namespace {

// Writes through CRegistry and reads back mostly through the tvcore functions, so that what is
// checked is the shared store and not one object's view of it. The fixture points
// TVCORE_REGISTRY_DIR at a scratch directory before any registry call and unsets it afterwards.
// Values can be written only after MoveTo has opened a key, and a missing key appears only when
// MoveTo is asked to create it. The directory test stands outside the fixture because it changes
// those environment variables itself.
constexpr const char* kFormats = "Software\\Harlow\\Terravue 2\\Image Formats";

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is only named, not created, which lets a test observe whether the store makes
        // the directory.
        dir_ = orvex_test::scratchDir() / "registry";
        setenv("TVCORE_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { unsetenv("TVCORE_REGISTRY_DIR"); }
    std::filesystem::path dir_;
};

TEST_F(RegistryStore, WritesReadsAndDeletesValuesThatPersist) {
    EXPECT_EQ(tvcore::registryFile(), dir_ / "registry");
    {
        CRegistry reg(HKEY_LOCAL_MACHINE);
        EXPECT_FALSE(reg.MoveTo(kFormats, FALSE));  // nothing there yet
        // A failed open without the create flag must leave no trace on disk.
        EXPECT_FALSE(std::filesystem::exists(dir_));
        EXPECT_FALSE(reg.WriteValue("Orvex", "TvOrvex.dll"));  // no key open
        ASSERT_TRUE(reg.MoveTo(kFormats, TRUE));
        EXPECT_TRUE(reg.WriteValue("Orvex", "TvOrvex.dll"));
        // The newline, tab and percent sign must survive storage unchanged; a text store made of
        // lines and tabs would break on them if they were written raw.
        EXPECT_TRUE(reg.WriteValue("Other", "line one\nline two\t100%"));
    }
    // Parents exist, values are observable from a fresh reader.
    EXPECT_TRUE(tvcore::registryKeyExists(HKEY_LOCAL_MACHINE, "Software\\Harlow"));
    EXPECT_FALSE(tvcore::registryKeyExists(HKEY_CURRENT_USER, kFormats));
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, kFormats, "Orvex"), "TvOrvex.dll");
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, "software\\HARLOW\\terravue 2\\image formats",
                                    "ORVEX"),
              "TvOrvex.dll");
    EXPECT_EQ(tvcore::registryValues(HKEY_LOCAL_MACHINE, kFormats),
              (std::map<std::string, std::string>{{"Orvex", "TvOrvex.dll"},
                                                  {"Other", "line one\nline two\t100%"}}));

    CRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.MoveTo(kFormats, FALSE));
    CString data;
    EXPECT_TRUE(reg.ReadValue("Orvex", data));
    EXPECT_EQ(data, "TvOrvex.dll");
    // This must replace the existing value and not add a second one, or the second DeleteValue
    // below would succeed.
    EXPECT_TRUE(reg.WriteValue("orvex", "TvOrvex2.dll"));  // same value, other case
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, kFormats, "Orvex"), "TvOrvex2.dll");
    EXPECT_TRUE(reg.DeleteValue("Orvex"));
    EXPECT_FALSE(reg.DeleteValue("Orvex"));
    EXPECT_FALSE(tvcore::registryValue(HKEY_LOCAL_MACHINE, kFormats, "Orvex").has_value());
    EXPECT_TRUE(tvcore::registryKeyExists(HKEY_LOCAL_MACHINE, kFormats));  // the key stays
    EXPECT_EQ(tvcore::registryValue(HKEY_LOCAL_MACHINE, kFormats, "Other"), "line one\nline two\t100%");
    // No temporary files are left beside the store.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_TRUE(entry.path().filename() == "registry" || entry.path().filename() == "registry.lock")
            << entry.path();
}

TEST_F(RegistryStore, RefusesMalformedKeyPathsAndUnknownRoots) {
    CRegistry reg(HKEY_LOCAL_MACHINE);
    // The create flag is set, so a refusal here comes from the path: it is empty, has an empty
    // component at the start, end or middle, or contains a newline.
    for (const char* path : {"", "\\Software", "Software\\", "Software\\\\Harlow", "Soft\nware"})
        EXPECT_FALSE(reg.MoveTo(path, TRUE)) << path;
    CRegistry odd(reinterpret_cast<HKEY>(uintptr_t(0x1234)));
    EXPECT_FALSE(odd.MoveTo(kFormats, TRUE));
}

TEST_F(RegistryStore, LeavesADamagedStoreAlone) {
    std::filesystem::create_directories(dir_);
    // The second line resembles a key record, so the refusal has to come from the bad first line
    // and not from a lack of content.
    const std::string damaged = "not a registry\nK\tHKEY_LOCAL_MACHINE\tX\n";
    orvex_test::writeText(dir_ / "registry", damaged);
    CRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.MoveTo(kFormats, TRUE));
    const std::vector<uint8_t> kept = orvex_test::readBytes(dir_ / "registry");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), damaged);
}

TEST(RegistryDirectory, FollowsTheEnvironment) {
    const char* home = std::getenv("HOME");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string savedHome = home ? home : "";
    unsetenv("TVCORE_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(tvcore::registryDirectory(), std::filesystem::path("/tmp/xdg-test/tvcore"));
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(tvcore::registryDirectory(), std::filesystem::path("/home/someone/.config/tvcore"));
    // XDG_CONFIG_HOME and HOME get a tvcore subdirectory appended, but this variable is used
    // exactly as given and wins over HOME.
    setenv("TVCORE_REGISTRY_DIR", "/srv/reg", 1);
    EXPECT_EQ(tvcore::registryDirectory(), std::filesystem::path("/srv/reg"));
    unsetenv("TVCORE_REGISTRY_DIR");
    if (home) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
