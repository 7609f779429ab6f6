// Parsing and checking of the `orvex encode` options that take lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tool {

// "A,B" as two finite numbers; throws std::invalid_argument naming the option.
std::pair<double, double> parseNumberPair(const std::string& text, const std::string& option);

// "V[,V...]" as samples 0..255; one value is repeated for every band, otherwise
// exactly `bands` values are needed. Throws std::invalid_argument.
std::vector<uint8_t> parseNoData(const std::string& text, int32_t bands);

// "N" or "WxH" as positive sizes. Throws std::invalid_argument.
std::pair<int32_t, int32_t> parseSize(const std::string& text, const std::string& option);

// Default target ratio when neither --ratio nor --bin-width is given: about
// 0.8 bits per pixel for grey, 1.2 for colour.
double defaultRatio(int32_t bands);

}  // namespace orvex::tool
