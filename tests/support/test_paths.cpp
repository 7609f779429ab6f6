// Per-test scratch directories under the build tree.
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvex_test {

// Names the directory after the running test and the process id, so parallel test processes stay
// apart, and empties it on each call; a second call in one test deletes the first call's files.
std::filesystem::path scratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name)
        if (c == '/') c = '_';
    auto dir = binaryDir() / "test-scratch" / (name + "." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace orvex_test
