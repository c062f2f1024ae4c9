// The first sample shown on a terminal as it is written. The run's output
// then goes through out(), which leaves out what the terminal shows
// already, so that the terminal ends up holding the run's output once.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace plumaris::cli {

class LiveSample {
public:
    // Writes to `terminal`.
    explicit LiveSample(std::ostream& terminal);
    LiveSample(const LiveSample&) = delete;
    LiveSample& operator=(const LiveSample&) = delete;

    // The first sample's text so far (the run's partial channel): shown
    // under its banner, by what it adds to the text shown before. Nothing
    // more is shown once the run writes its output, or after a text that
    // does not continue the one shown.
    void show(const std::string& text);

    // Where the run writes its output.
    std::ostream& out() { return out_; }

private:
    class Output : public std::streambuf {
    public:
        explicit Output(LiveSample& owner) : owner_(owner) {}

    private:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;
        LiveSample& owner_;
    };

    void write_output(const char* s, std::size_t n);

    std::ostream& terminal_;
    std::string shown_;          // on the terminal ahead of the run's output
    std::size_t matched_ = 0;    // bytes of the run's output equal to the start of shown_
    bool output_started_ = false;
    bool diverged_ = false;      // the output did not repeat shown_: written whole after it
    Output buffer_{*this};
    std::ostream out_{&buffer_};
};

}  // namespace plumaris::cli
