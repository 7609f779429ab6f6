// ProgressBar: a one-line progress bar on stderr for long encodes and decodes.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace orvex::io {

// Draws "label [#####.....]  42%  0:03 left" on one terminal line, redrawn
// in place. It shows only when stderr is a terminal and not quiet; otherwise
// every call does nothing. Redraws are throttled (at most every 100 ms and
// only when the text changes); finish() draws 100 % and ends the line.
class ProgressBar {
public:
    explicit ProgressBar(std::string label, bool quiet = false);
    // For tests and for other streams: draws to out when enabled.
    ProgressBar(std::string label, std::FILE* out, bool enabled, int columns = 80);
    // Ends the line if anything was drawn and finish() was not called.
    ~ProgressBar();

    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool enabled() const { return enabled_; }
    // fraction in [0, 1]; values outside are clamped, NaN ignored.
    void update(double fraction);
    void finish();

    // An update function for APIs that report progress as a float fraction.
    std::function<void(float)> callback();

private:
    void draw(double fraction, bool force);

    std::string label_;
    std::FILE* out_;
    bool enabled_;
    int columns_;
    bool drawn_ = false;
    bool finished_ = false;
    std::string last_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace orvex::io
