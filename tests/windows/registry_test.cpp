// CRegistry and the registry readers over the real Windows registry, and the
// module state over the loader's module handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/module_state.h"
#include "platform/registry.h"

namespace {

// A key of its own per process under HKEY_CURRENT_USER, removed with everything
// below it when the test ends.
class WindowsRegistry : public ::testing::Test {
protected:
    // The key is removed but not created, since the tests check that it is absent at first.
    // Clearing it here also covers a run that ended before TearDown and whose process id has come
    // round again.
    void SetUp() override {
        base_ = "Software\\OrvexTests\\registry-" + std::to_string(GetCurrentProcessId());
        path_ = base_ + "\\Image Formats";
        RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str());
    }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str()); }
    std::string base_;
    std::string path_;
};

// The inner block ends the first CRegistry before the checks, so they depend on the registry and
// not on an object still open.
TEST_F(WindowsRegistry, WritesReadsAndDeletesStringValues) {
    {
        CRegistry reg(HKEY_CURRENT_USER);
        EXPECT_FALSE(reg.MoveTo(path_.c_str(), FALSE));  // nothing there yet
        EXPECT_FALSE(reg.IsOpen());
        EXPECT_FALSE(reg.WriteValue("Orvex", "TvOrvex.dll"));  // no key open
        // Looks at the parent, so it also shows that the failed open and the refused write created
        // no part of the path.
        EXPECT_FALSE(tvcore::registryKeyExists(HKEY_CURRENT_USER, base_));
        ASSERT_TRUE(reg.MoveTo(path_.c_str(), TRUE));  // parents are created too
        EXPECT_TRUE(reg.WriteValue("Orvex", "TvOrvex.dll"));
        EXPECT_TRUE(reg.WriteValue("Other", "line one\nline two\t100%"));
    }
    EXPECT_TRUE(tvcore::registryKeyExists(HKEY_CURRENT_USER, base_));
    // The same path under another root must be absent, which shows that the root argument is
    // honoured.
    EXPECT_FALSE(tvcore::registryKeyExists(HKEY_USERS, path_));

    // What the API itself stores: a terminated REG_SZ.
    char data[64] = {};
    // The size goes in as the buffer's capacity and comes back as the bytes stored: 11 characters
    // and the terminator make 12.
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, path_.c_str(), "Orvex", RRF_RT_ANY, &type, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, DWORD(sizeof "TvOrvex.dll"));
    EXPECT_STREQ(data, "TvOrvex.dll");

    EXPECT_EQ(tvcore::registryValue(HKEY_CURRENT_USER, path_, "ORVEX"), "TvOrvex.dll");  // any case
    // Comparing the whole map shows that names keep the spelling they were written with, and that
    // line feed, tab and percent sign come back unchanged.
    EXPECT_EQ(tvcore::registryValues(HKEY_CURRENT_USER, path_),
              (std::map<std::string, std::string>{{"Orvex", "TvOrvex.dll"},
                                                  {"Other", "line one\nline two\t100%"}}));

    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.MoveTo(path_.c_str(), FALSE));
    CString text;
    EXPECT_TRUE(reg.ReadValue("Orvex", text));
    EXPECT_EQ(text, "TvOrvex.dll");
    EXPECT_TRUE(reg.WriteValue("orvex", "TvOrvex2.dll"));  // the same value
    EXPECT_EQ(tvcore::registryValue(HKEY_CURRENT_USER, path_, "Orvex"), "TvOrvex2.dll");
    EXPECT_TRUE(reg.DeleteValue("Orvex"));
    // The first call removed the value, so deleting it again reports failure.
    EXPECT_FALSE(reg.DeleteValue("Orvex"));
    EXPECT_FALSE(reg.ReadValue("Orvex", text));
    EXPECT_FALSE(tvcore::registryValue(HKEY_CURRENT_USER, path_, "Orvex").has_value());
    EXPECT_TRUE(tvcore::registryKeyExists(HKEY_CURRENT_USER, path_));  // the key stays
    reg.Close();
    EXPECT_FALSE(reg.IsOpen());
    // Other is still stored, so this failure comes from the closed key and not from a missing
    // value.
    EXPECT_FALSE(reg.DeleteValue("Other"));
}

// Creation is asked for throughout, so a path that was let through would leave keys behind. The
// list covers an empty path, a leading, trailing and doubled backslash, and a control character.
TEST_F(WindowsRegistry, RefusesMalformedPathsAndRoots) {
    CRegistry reg(HKEY_CURRENT_USER);
    for (const char* path : {"", "\\Software", "Software\\", "Software\\\\OrvexTests", "Soft\nware"})
        EXPECT_FALSE(reg.MoveTo(path, TRUE)) << path;
    EXPECT_FALSE(reg.MoveTo(nullptr, TRUE));
    CRegistry notARoot(reinterpret_cast<HKEY>(0x1234));
    EXPECT_FALSE(notARoot.MoveTo(path_.c_str(), TRUE));
    // Wrapped in std::string so that the text is compared and not two pointers.
    EXPECT_EQ(tvcore::registryRootName(HKEY_LOCAL_MACHINE), std::string("HKEY_LOCAL_MACHINE"));
    EXPECT_EQ(tvcore::registryRootName(reinterpret_cast<HKEY>(0x1234)), nullptr);
    EXPECT_FALSE(tvcore::registryKeyExists(HKEY_CURRENT_USER, base_));
}

TEST_F(WindowsRegistry, NonStringValuesAreNotReadAsText) {
    CRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.MoveTo(path_.c_str(), TRUE));
    // A second handle from the API itself stores the kinds of data wanted here, while reg stays
    // open on the same key.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_WRITE, &key), ERROR_SUCCESS);
    const DWORD number = 7;
    RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    // Stored without a terminator by another program.
    RegSetValueExA(key, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3);
    RegCloseKey(key);
    CString text;
    EXPECT_FALSE(reg.ReadValue("Number", text));
    // Three bytes were stored with no terminator, so the reader has to end the text by the stored
    // size.
    EXPECT_TRUE(reg.ReadValue("Bare", text));
    EXPECT_EQ(text, "abc");
    // Number is left out altogether, neither converted to text nor listed as empty.
    EXPECT_EQ(tvcore::registryValues(HKEY_CURRENT_USER, path_),
              (std::map<std::string, std::string>{{"Bare", "abc"}}));
}

TEST(WindowsModuleState, HandlesAreTheLoadersOwn) {
    const HMODULE program = GetModuleHandleA(nullptr);
    EXPECT_EQ(AfxGetInstanceHandle(), program);
    EXPECT_EQ(tvcore::moduleHandleOf(reinterpret_cast<const void*>(&GetModuleHandleA)),
              GetModuleHandleA("kernel32.dll"));
    // Static, so that its address lies in the program's own image; a local variable would be on
    // the stack, which belongs to no module.
    static const int inProgram = 0;
    EXPECT_EQ(tvcore::moduleHandleOf(&inProgram), program);
    // An address inside a DLL gives that DLL's handle, not the handle of the program that calls
    // it.
    EXPECT_EQ(tvcore::moduleHandleOf(reinterpret_cast<const void*>(&AfxGetApp)),
              GetModuleHandleA("tvcore.dll"));
    EXPECT_EQ(tvcore::moduleHandleOf(nullptr), nullptr);

    // A null handle is refused; with a real one the module goes to the end of the list, and ending
    // it clears bInitialized.
    AFX_EXTENSION_MODULE module;
    EXPECT_FALSE(AfxInitExtensionModule(module, nullptr));
    ASSERT_TRUE(AfxInitExtensionModule(module, program));
    EXPECT_EQ(tvcore::extensionModules().back(), program);
    AfxTermExtensionModule(module);
    EXPECT_FALSE(module.bInitialized);
}

}  // namespace
