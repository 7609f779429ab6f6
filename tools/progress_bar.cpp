// Terminal progress bar with throttled redraws.
#include "tools/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace orvex::io {

namespace {

// Draws a single status line and rewrites it in place with a carriage return. update, also
// reachable through callback, clamps the fraction and passes it to draw, which drops calls that
// come too soon or change nothing. finish forces a last full draw and ends the line, after which
// updates are ignored.
int terminalColumns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Rounds to whole seconds before splitting, so 59.6 gives 1:00 and 3725 gives 1:02:05.
std::string clock(double seconds) {
    long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, bool quiet)
    : ProgressBar(std::move(label), stderr, !quiet && ::isatty(STDERR_FILENO), 0) {}

ProgressBar::ProgressBar(std::string label, std::FILE* out, bool enabled, int columns)
    : label_(std::move(label)),
      out_(out),
      enabled_(enabled && out != nullptr),
      columns_(columns > 0 ? columns : (enabled_ ? terminalColumns() : 80)),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (enabled_ && drawn_ && !finished_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

void ProgressBar::update(double fraction) {
    if (!enabled_ || finished_ || std::isnan(fraction)) return;
    draw(std::clamp(fraction, 0.0, 1.0), false);
}

void ProgressBar::finish() {
    if (!enabled_ || finished_) return;
    draw(1.0, true);
    std::fputc('\n', out_);
    std::fflush(out_);
    finished_ = true;
}

// The function keeps a plain pointer to this bar, so it must not be called after the bar is
// destroyed.
std::function<void(float)> ProgressBar::callback() {
    return [this](float f) { update(f); };
}

void ProgressBar::draw(double fraction, bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    char percent[8];
    std::snprintf(percent, sizeof percent, " %3d%%", int(std::floor(fraction * 100.0)));
    std::string tail = percent;
    // The time left assumes a steady rate: 6 s at fraction 0.25 gives 6 * 0.75 / 0.25 = 18 s. Very
    // early fractions show none, as the quotient would jump about.
    if (fraction >= 1.0)
        tail += "  " + clock(elapsed);
    else if (fraction > 0.01 && elapsed > 1.0)
        tail += "  " + clock(elapsed * (1.0 - fraction) / fraction) + " left";
    // Label, bar and tail on one line, one column short of the terminal so
    // that no terminal wraps it.
    int barWidth = columns_ - 1 - int(label_.size()) - 3 - int(tail.size());
    barWidth = std::clamp(barWidth, 0, 50);
    std::string line = label_;
    if (barWidth >= 10) {
        int filled = int(std::floor(fraction * barWidth));
        line += " [" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '.') + "]";
    }
    line += tail;
    if (line == last_ && !force) return;
    // Blanks cover the rest of a longer previous line, which the carriage return alone would leave
    // visible.
    std::string padding = last_.size() > line.size() ? std::string(last_.size() - line.size(), ' ') : "";
    std::fprintf(out_, "\r%s%s", line.c_str(), padding.c_str());
    std::fflush(out_);
    last_ = line;
    drawn_ = true;
    lastDraw_ = now;
}

}  // namespace orvex::io
