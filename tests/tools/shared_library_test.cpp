// Loading libraries on first use: the failures name the library and what is missing.
#include "tools/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/expect_throws.h"

using orvex::io::SharedLibrary;
using orvex_test::thrownMessage;

// Calling the bound function as well as checking its pointer shows that cos itself was found.
TEST(SharedLibrary, BindsFunctionsAndNamesWhatIsMissing) {
    const SharedLibrary maths("maths", "libm.so.6");
    double (*cosine)(double) = nullptr;
    maths.bind(cosine, "cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);

    EXPECT_EQ(thrownMessage([&] { maths.bind(cosine, "no_such_function"); }),
              "the maths library libm.so.6 lacks no_such_function");
    const std::string message =
        thrownMessage([] { SharedLibrary("PNG", "liborvex-missing.so.1"); });
    // The text after the colon is left open; rfind with position 0 can match only at the start, so
    // 0 means the message begins with this prefix.
    EXPECT_EQ(message.rfind("cannot load the PNG library liborvex-missing.so.1: ", 0), 0u) << message;
}
