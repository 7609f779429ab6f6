// Status lookup and message ownership of the exception family.
#include "buffer/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Vantor;

// Checks how status codes map to fixed texts and how exception objects hold their message through
// copying, assignment, replacement and destruction. The code table comes first; the later tests
// build exceptions from text, from codes and through subclasses, then change or destroy one object
// and look at the others. A null message and an empty one are kept apart throughout. The
// out-of-memory type is the special case: it points at the status text itself, so its destructor
// and assignment must know whether the text is owned.
TEST(StatusMessage, GroupsAndIndices) {
    struct Case {
        int32_t code;
        const char* message;  // nullptr: none
    };
    const Case cases[] = {
        {0x02000000, "Success"},
        {0x02000001, "Failure"},
        {0x02000002, "Out of memory"},
        {0x02000003, "Null pointer exception"},
        {0x02000004, "Invalid argument passed to function"},
        {0x02000005, "Program interrupt encountered"},
        {0x02000006, "Invalid protocol"},
        {0x02000007, "Unknown colorspace"},
        {0x02000008, nullptr},  // the empty ninth slot
        {0x02000009, nullptr},
        {0x01000003, nullptr},
        {0, nullptr},
        {0x04000001, nullptr},
        {0x03000001, nullptr},
        // Bits outside the group and the index are ignored.
        {0x12000004, "Invalid argument passed to function"},
        {0x02FF0004, "Invalid argument passed to function"},
        {int32_t(0xF2000001), "Failure"},
    };
    for (const Case& c : cases) {
        // Names the failing code in hex, since the assertions below show just the texts.
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const char* got = statusMessage(c.code);
        if (c.message)
            EXPECT_STREQ(got, c.message);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST(Exception, MessageOwnership) {
    EXPECT_EQ(Exception().getMessage(), nullptr);
    // The cast picks the text constructor; a bare nullptr could also match other overloads.
    EXPECT_EQ(Exception(static_cast<const char*>(nullptr)).getMessage(), nullptr);
    // Braces are needed: with parentheses this line would declare a function.
    Exception fromEmpty{std::string()};
    ASSERT_NE(fromEmpty.getMessage(), nullptr);
    EXPECT_STREQ(fromEmpty.getMessage(), "");

    // This code has no text, so the object must hold null and copy it without reading through it.
    Exception noText(int32_t(0x01000000));
    EXPECT_EQ(noText.getMessage(), nullptr);
    Exception copyOfNone(noText);
    EXPECT_EQ(copyOfNone.getMessage(), nullptr);

    // Copies own their text: changing or destroying the source leaves them intact.
    char text[] = "Error reading C:\\a.orx.";
    Exception a(text);
    // Overwrites all but the terminator, so an exception that kept the caller's pointer would now
    // read as a run of x.
    std::memset(text, 'x', sizeof text - 1);
    EXPECT_STREQ(a.getMessage(), "Error reading C:\\a.orx.");
    Exception b(a);
    {
        Exception c("other");
        // Replaces a text c already owns; c is then destroyed at the brace while b, copied from
        // the same source, must still read correctly.
        c = a;
        a.setMessage("changed");
        EXPECT_STREQ(c.getMessage(), "Error reading C:\\a.orx.");
    }
    EXPECT_STREQ(b.getMessage(), "Error reading C:\\a.orx.");
    Exception& self = b;
    // Self-assignment must not release the text before copying it.
    b = self;
    EXPECT_STREQ(b.getMessage(), "Error reading C:\\a.orx.");
    b.setMessage(nullptr);
    EXPECT_EQ(b.getMessage(), nullptr);
    // messageOf turns a null message into an empty string.
    EXPECT_EQ(messageOf(b), "");
}

TEST(Exception, SubclassMessages) {
    EXPECT_STREQ(InvalidArgumentException().getMessage(), "Invalid argument passed to function");
    // Without a detail the fixed text stands alone, with no trailing colon; with one, the two are
    // joined by ": ".
    EXPECT_STREQ(InvalidArgumentException(static_cast<const char*>(nullptr)).getMessage(),
                 "Invalid argument passed to function");
    EXPECT_STREQ(
        InvalidArgumentException("Illegal dimensionality specified for MetadataElement").getMessage(),
        "Invalid argument passed to function: Illegal dimensionality specified for MetadataElement");
    EXPECT_STREQ(NullPointerException().getMessage(), "Null pointer exception");
    EXPECT_STREQ(Interrupt().getMessage(), "Program interrupt encountered");
    EXPECT_STREQ(GeometryException("bad corner").getMessage(), "bad corner");

    // Thrown by value and caught through the base, the message survives.
    try {
        throw InvalidArgumentException("Invalid protocol");
    } catch (const Exception& e) {
        EXPECT_EQ(messageOf(e), "Invalid argument passed to function: Invalid protocol");
    }
}

TEST(Exception, OutOfMemoryNeverReleasesTheStaticText) {
    const char* statusText = statusMessage(kStatusOutOfMemory);
    {
        // The inner scope makes all three destructors run before the static text is checked again.
        OutOfMemoryException e;
        EXPECT_EQ(e.getMessage(), statusText);  // referred to, not copied
        OutOfMemoryException copy(e);
        OutOfMemoryException assigned;
        assigned = copy;
        EXPECT_STREQ(assigned.getMessage(), "Out of memory");
        // Replacing the text through the base must also end the reference to the static text.
        Exception& base = assigned;
        base.setMessage("replaced");  // now an owned copy, released normally
        EXPECT_STREQ(assigned.getMessage(), "replaced");
        // Here the source owns its text, so the target needs its own copy; sharing it would
        // release it twice.
        copy = assigned;
        EXPECT_STREQ(copy.getMessage(), "replaced");
    }
    EXPECT_EQ(statusMessage(kStatusOutOfMemory), statusText);
    EXPECT_STREQ(statusMessage(kStatusOutOfMemory), "Out of memory");
    EXPECT_STREQ(Exception(kStatusOutOfMemory).getMessage(), "Out of memory");
}
