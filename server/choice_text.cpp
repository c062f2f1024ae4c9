#include "choice_text.h"

#include <algorithm>

#include "text_assembly.h"
#include "token_text.h"

namespace plumaris::server {
namespace {

// Bytes at the end of `text` that begin some stop text without being all of it.
std::size_t possible_stop_start(const std::string& text, const std::vector<std::string>& stop) {
    std::size_t longest = 0;
    for (const std::string& s : stop) {
        for (std::size_t n = std::min(s.size() - 1, text.size()); n > longest; --n) {
            if (text.compare(text.size() - n, n, s, 0, n) == 0) {
                longest = n;
                break;
            }
        }
    }
    return longest;
}

// Whole UTF-8 characters only: `end` moved back to a character's start.
std::size_t character_boundary(const std::string& text, std::size_t end) {
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

ChoiceText::ChoiceText(const Tokenizer& tokenizer, std::vector<int64_t> prompt, bool shown_prompt,
                       std::vector<std::string> stop)
    : tokenizer_(tokenizer),
      ids_(std::move(prompt)),
      prompt_size_(ids_.size()),
      shown_prompt_(shown_prompt),
      stop_(std::move(stop)) {
    if (shown_prompt_) prompt_text_ = text_of(ids_);
}

std::string ChoiceText::text_of(const std::vector<int64_t>& ids) const {
    return finished_ ? sample_text(tokenizer_, ids) : growing_sample_text(tokenizer_, ids);
}

void ChoiceText::append(const std::vector<int64_t>& fresh) {
    if (stopped_ || fresh.empty()) return;
    ids_.insert(ids_.end(), fresh.begin(), fresh.end());
    update();
}

void ChoiceText::finish() {
    if (finished_) return;
    finished_ = true;
    if (!stopped_ && drawn() > 0) update();
}

void ChoiceText::update() {
    const std::vector<int64_t> drawn(ids_.begin() + static_cast<std::ptrdiff_t>(prompt_size_), ids_.end());
    std::string text;
    if (shown_prompt_) {
        // The sample's text as a run assembles it, which begins with the
        // prompt's; when joining changes the seam, the new tokens alone.
        const std::string sample = text_of(ids_);
        if (sample.compare(0, prompt_text_.size(), prompt_text_) == 0) {
            text = sample.substr(prompt_text_.size());
        } else {
            text = text_of(drawn);
        }
    } else {
        text = text_of(drawn);
    }
    std::size_t cut = std::string::npos;
    for (const std::string& s : stop_) cut = std::min(cut, text.find(s));
    if (cut != std::string::npos) {
        text.resize(cut);
        stopped_ = true;
    }
    text_ = std::move(text);
}

std::string ChoiceText::take_piece(bool final) {
    // Text already handed out stays; assembly trims the end, so a piece
    // is handed out only while the text still begins with what went before.
    if (text_.compare(0, sent_.size(), sent_) != 0) return {};
    std::size_t end = text_.size();
    if (!final && !stopped_) end = character_boundary(text_, end - possible_stop_start(text_, stop_));
    if (end <= sent_.size()) return {};
    std::string piece = text_.substr(sent_.size(), end - sent_.size());
    sent_ += piece;
    return piece;
}

JobChoices::JobChoices(const Tokenizer& tokenizer, const DecodeJob& job, bool shown_prompt,
                       const std::vector<std::string>& stop) {
    for (int k = 0; k < job.choices(); ++k) texts_.emplace_back(tokenizer, job.prompt(), shown_prompt, stop);
    received_.assign(static_cast<std::size_t>(job.choices()), 0);
}

void JobChoices::follow(const DecodeJob::Progress& progress, DecodeJob& job) {
    for (std::size_t k = 0; k < texts_.size(); ++k) {
        received_[k] += progress.fresh[k].size();
        if (texts_[k].stopped()) continue;
        texts_[k].append(progress.fresh[k]);
        if (texts_[k].stopped()) job.finish_choice(static_cast<int>(k));
        if (progress.ended) texts_[k].finish();
    }
}

const char* JobChoices::finish_reason(std::size_t k, int max_tokens) const {
    if (texts_[k].stopped()) return "stop";
    return tokens(k) >= max_tokens ? "length" : "stop";
}

}  // namespace plumaris::server
