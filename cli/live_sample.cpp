/*
 * Shows a growing sample on a terminal, then filters the run's real output so that the part
 * already shown is not printed again. show adds text and remembers it in shown_; the first byte of
 * output ends that phase. From then on Output passes bytes to write_output, which compares them
 * with shown_ across calls.
 */
#include "live_sample.h"

#include "run.h"

namespace plumaris::cli {

LiveSample::LiveSample(std::ostream& terminal) : terminal_(terminal) {}

void LiveSample::show(const std::string& text) {
    if (output_started_) return;
    const std::string now = sample_banner(1) + text;
    if (now.compare(0, shown_.size(), shown_) != 0) return;  // not a continuation: the output shows it
    terminal_ << now.substr(shown_.size()) << std::flush;
    shown_ = now;
}

void LiveSample::write_output(const char* s, std::size_t n) {
    output_started_ = true;
    // Nothing is left to compare, so bytes go straight through. This also covers a run where
    // nothing was shown, with both sizes 0.
    if (diverged_ || matched_ == shown_.size()) {
        terminal_.write(s, static_cast<std::streamsize>(n));
        return;
    }
    std::size_t same = 0;
    while (same < n && matched_ + same < shown_.size() && s[same] == shown_[matched_ + same]) ++same;
    matched_ += same;
    if (same == n) return;
    if (matched_ < shown_.size()) {
        // The output differs from what is shown: it follows on a line of its own, whole.
        diverged_ = true;
        // The matching bytes were swallowed earlier, so they are repeated here: with "abcd" shown
        // and "abxy" written, the new line reads "abxy".
        terminal_ << '\n' << shown_.substr(0, matched_);
    }
    terminal_.write(s + same, static_cast<std::streamsize>(n - same));
}

int LiveSample::Output::overflow(int c) {
    // An end-of-file argument carries no character, and not_eof answers it with a value that does
    // not signal failure.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    owner_.write_output(&ch, 1);
    return c;
}

std::streamsize LiveSample::Output::xsputn(const char* s, std::streamsize n) {
    owner_.write_output(s, static_cast<std::size_t>(n));
    return n;
}

int LiveSample::Output::sync() {
    owner_.terminal_.flush();
    return owner_.terminal_ ? 0 : -1;
}

}  // namespace plumaris::cli
