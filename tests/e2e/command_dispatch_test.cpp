// The `orvex` command sets up only the subcommand its first argument names:
// each subcommand must still be found by its name, and everything else must
// still see all of them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/decode_process.h"

namespace {

using orvex_test::ProcessResult;
using orvex_test::runProcess;

ProcessResult orvex(const std::vector<std::string>& args) { return runProcess(ORVEX_TOOL, args); }

TEST(CommandDispatch, EachSubcommandAnswersToItsNameAndHelpListsThemAll) {
    for (const std::string name : {"decode", "encode", "info"}) {
        const ProcessResult r = orvex({name, "--help"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_NE(r.out.find("Usage: orvex " + name), std::string::npos) << r.out;
    }
    const ProcessResult all = orvex({"--help"});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const char* name : {"decode", "encode", "info"})
        EXPECT_NE(all.out.find(std::string("\n  ") + name + " "), std::string::npos) << all.out;

    const ProcessResult unknown = orvex({"decodes", "x.orx"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("A subcommand is required"), std::string::npos) << unknown.err;
}

}  // namespace
