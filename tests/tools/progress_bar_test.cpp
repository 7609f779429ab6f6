// ProgressBar: silent when disabled, throttled, finishes on one clean line.
#include "tools/progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

using orvex::io::ProgressBar;

// Reads from the start through the same handle and leaves closing to the caller. The int c keeps
// EOF distinct from a 0xFF byte.
std::string contentOf(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    int c;
    while ((c = std::fgetc(f)) != EOF) s.push_back(char(c));
    return s;
}

TEST(ProgressBar, DisabledBarWritesNothing) {
    std::FILE* f = std::tmpfile();
    {
        // The inner scope destroys the bar before the file is read, so output from its destructor
        // would be caught too.
        ProgressBar bar("encode", f, false);
        EXPECT_FALSE(bar.enabled());
        bar.update(0.5);
        bar.finish();
    }
    EXPECT_EQ(contentOf(f), "");
    std::fclose(f);
    // Quiet never draws, whatever stderr is.
    EXPECT_FALSE(ProgressBar("x", true).enabled());
}

TEST(ProgressBar, ThrottlesAndFinishesAtOneHundredPercent) {
    std::FILE* f = std::tmpfile();
    {
        ProgressBar bar("decode", f, true, 60);
        for (int i = 0; i <= 10000; ++i) bar.update(i / 10000.0);
        bar.update(-3);   // clamped
        // NaN fails every ordered comparison, so a simple range clamp may let it through.
        bar.update(std::nan(""));
        bar.finish();
        bar.update(0.2);  // after finish: nothing
    }
    std::string s = contentOf(f);
    std::fclose(f);
    size_t redraws = 0;
    // A redraw starts with a carriage return, so counting them counts redraws: 2 to 5 for over
    // 10000 updates.
    for (char c : s) redraws += c == '\r';
    EXPECT_GE(redraws, 2u);
    EXPECT_LE(redraws, 5u) << "not throttled";
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
    // What follows the last carriage return is the line left on screen; the newline is dropped so
    // that the width check counts only the text.
    std::string last = s.substr(s.rfind('\r') + 1);
    last.pop_back();
    EXPECT_EQ(last.rfind("decode [", 0), 0u) << last;
    EXPECT_NE(last.find("] 100%"), std::string::npos) << last;
    EXPECT_LT(last.size(), 60u) << "wider than the terminal";
}

TEST(ProgressBar, UnfinishedBarEndsItsLine) {
    std::FILE* f = std::tmpfile();
    {
        // There is no finish() here, so the destructor has to write the newline.
        ProgressBar bar("x", f, true, 80);
        bar.update(0.3);
    }
    std::string s = contentOf(f);
    std::fclose(f);
    EXPECT_NE(s.find("30%"), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
}

}  // namespace
