// The message a call throws, for tests that pin down the exact text of a failure.
#pragma once

#include <string>

#include "buffer/exception.h"

namespace orvex_test {

// What thrownMessage answers when the call returns normally; no real message reads so.
inline constexpr const char* kNothingThrown = "(nothing thrown)";

// Runs f and returns messageOf the E it throws, or kNothingThrown. Any other
// exception passes through, so the test fails on a wrong exception type too.
// Compare in the test (EXPECT_EQ(thrownMessage(f), "...")) so that a failure
// names the test's own line and shows both texts.
template <typename E = Vantor::Exception, typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return Vantor::messageOf(e);
    }
    return kNothingThrown;
}

}  // namespace orvex_test
