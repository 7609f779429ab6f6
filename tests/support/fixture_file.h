// Writing fixture files whole (or failing, naming the file) and reading files back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace orvex_test {

// Creates or replaces path with what `write` puts into the stream; throws
// std::runtime_error naming the file when it cannot be written completely.
// Returns the path as text.
std::string writeFile(const std::filesystem::path& path,
                      const std::function<void(std::ostream&)>& write);
std::string writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::string writeText(const std::filesystem::path& path, const std::string& text);

// The whole file; throws std::runtime_error naming it when it cannot be opened.
std::vector<uint8_t> readBytes(const std::filesystem::path& path);

}  // namespace orvex_test
