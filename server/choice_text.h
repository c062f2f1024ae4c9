// The text of one choice as its tokens arrive: the same text the window and
// `plumaris-cli generate` assemble for the sample, less the prompt's own
// text; cut where a stop text begins; handed out in pieces for streaming,
// holding back what may be the start of a stop text. JobChoices keeps one
// per choice of a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode_scheduler.h"

namespace plumaris {
class Tokenizer;
}

namespace plumaris::server {

class ChoiceText {
public:
    // `prompt` as the model reads it (its ids); `shown_prompt` false when
    // the prompt is only the start token of an empty prompt.
    ChoiceText(const Tokenizer& tokenizer, std::vector<int64_t> prompt, bool shown_prompt,
               std::vector<std::string> stop);

    // Ids drawn after those before (none once stopped).
    void append(const std::vector<int64_t>& fresh);
    // No more ids come: a character the last token left incomplete now
    // reads as U+FFFD instead of being held back.
    void finish();
    // Ids drawn as far as the text goes (up to where a stop text was found).
    std::size_t drawn() const { return ids_.size() - prompt_size_; }

    const std::string& text() const { return text_; }
    // A stop text was found: the text ends before it and no more comes.
    bool stopped() const { return stopped_; }
    // The text not handed out yet that is sure to stay (all of it once
    // `final` is set); advances what was handed out.
    std::string take_piece(bool final);

private:
    std::string text_of(const std::vector<int64_t>& ids) const;
    void update();  // text_ from ids_, cut at the first stop text

    const Tokenizer& tokenizer_;
    std::vector<int64_t> ids_;
    std::size_t prompt_size_;
    std::string prompt_text_;  // the assembled prompt, which the sample's text begins with
    bool shown_prompt_;
    std::vector<std::string> stop_;
    std::string text_;
    std::string sent_;  // the pieces handed out so far
    bool stopped_ = false;
    bool finished_ = false;
};

// The choices of one request, their texts following its decoding job.
class JobChoices {
public:
    JobChoices(const Tokenizer& tokenizer, const DecodeJob& job, bool shown_prompt,
               const std::vector<std::string>& stop);

    // Takes the job's fresh ids and tells it of the choices a stop text ended.
    void follow(const DecodeJob::Progress& progress, DecodeJob& job);
    // Per choice, the ids received so far: what DecodeJob::wait has been shown.
    const std::vector<std::size_t>& received() const { return received_; }

    std::size_t size() const { return texts_.size(); }
    ChoiceText& text(std::size_t k) { return texts_[k]; }
    // Tokens drawn for choice k as far as its text goes.
    int tokens(std::size_t k) const { return static_cast<int>(texts_[k].drawn()); }
    // "stop" when a stop text ended it, "length" when it has all its tokens.
    const char* finish_reason(std::size_t k, int max_tokens) const;

private:
    std::vector<ChoiceText> texts_;
    std::vector<std::size_t> received_;
};

}  // namespace plumaris::server
