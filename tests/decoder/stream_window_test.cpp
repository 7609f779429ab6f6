// The read window over a file stream: every read, seek and position query
// answers as the stream itself does, whatever lies in the window.
#include "decoder/stream_window.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Vantor {
namespace {

TEST(StreamWindow, AnswersAsTheStreamItself) {
    std::mt19937 g(5);
    std::string bytes(300000, '\0');
    for (char& c : bytes) c = char(g());
    auto source = std::make_unique<std::istringstream>(bytes);
    WindowedStream windowed(std::move(source));
    std::istream& w = windowed.stream();
    std::istringstream plain(bytes);

    // Positions visited lately, to come back to as decoding does (the
    // other stream of a pair, the bit-serial reader after the table reader).
    std::vector<int64_t> visited{0};
    std::uniform_int_distribution<int> op(0, 6);
    std::uniform_int_distribution<int64_t> where(0, int64_t(bytes.size()) + 10);
    std::uniform_int_distribution<int> step(-40, 40);
    std::uniform_int_distribution<int> size(1, 70000);
    for (int i = 0; i < 4000; ++i) {
        const int o = op(g);
        if (o == 0) {
            const int64_t p = where(g);
            w.clear();
            plain.clear();
            w.seekg(p);
            plain.seekg(p);
        } else if (o == 1) {
            // Near the current position, as the entropy decoder steps back.
            const int s = step(g);
            w.seekg(s, std::ios::cur);
            plain.seekg(s, std::ios::cur);
        } else if (o == 2 || o == 3) {
            const int n = o == 2 ? size(g) % 64 + 1 : size(g);
            std::string a(size_t(n), '\0'), b(size_t(n), '\0');
            w.read(a.data(), n);
            plain.read(b.data(), n);
            ASSERT_EQ(w.gcount(), plain.gcount()) << "step " << i;
            ASSERT_EQ(a.substr(0, size_t(w.gcount())), b.substr(0, size_t(plain.gcount()))) << "step " << i;
        } else if (o == 6) {
            const int64_t p = visited[size_t(g() % visited.size())] + step(g);
            w.clear();
            plain.clear();
            w.seekg(p);
            plain.seekg(p);
        } else if (o == 4) {
            ASSERT_EQ(w.get(), plain.get()) << "step " << i;
        } else {
            ASSERT_EQ(std::streamoff(w.tellg()), std::streamoff(plain.tellg())) << "step " << i;
        }
        ASSERT_EQ(bool(w), bool(plain)) << "step " << i;
        if (plain) {
            visited.push_back(std::streamoff(plain.tellg()));
            if (visited.size() > 12) visited.erase(visited.begin());
        }
        ASSERT_EQ(w.eof(), plain.eof()) << "step " << i;
    }
}

}  // namespace
}  // namespace Vantor
