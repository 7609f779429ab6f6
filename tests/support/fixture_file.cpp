// Fixture files written through one checked path.
#include "tests/support/fixture_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvex_test {

// Puts all fixture output through writeFile, which hands an open binary stream to a callback and
// checks the result once at the end; writeBytes and writeText only supply the callback.
std::string writeFile(const std::filesystem::path& path,
                      const std::function<void(std::ostream&)>& write) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) write(out);
    // Closing comes before the check because it flushes the buffer, and a full disk may show only
    // then. If the open failed, the stream is still in a failed state here.
    out.close();
    if (!out) throw std::runtime_error("cannot write fixture " + path.string());
    return path.string();
}

std::string writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    return writeFile(path, [&](std::ostream& out) {
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    });
}

std::string writeText(const std::filesystem::path& path, const std::string& text) {
    return writeFile(path, [&](std::ostream& out) { out << text; });
}

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

}  // namespace orvex_test
