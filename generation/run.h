// One generation run: the prompt tokenized once, nsamples continuations,
// each assembled into text, announced with a banner and handed on.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "arg.h"
#include "language_model.h"
#include "sampling.h"

namespace plumaris {

struct RunHooks {
    // Called for the prompt and again before every sample: the variant may
    // change between samples, never within one.
    std::function<RunResources()> resources;
    std::function<void(int percent)> progress;
    std::function<void(const std::string& text)> result;
    // The sample being written, assembled as the finished one will be, at
    // most once per `partial_interval_ms` (and not at all when empty).
    std::function<void(const std::string& text)> partial;
    int partial_interval_ms = 50;
    // Checked before every token. A stop ends the run with GenerationStopped
    // after the sample being written, if it has new tokens, has been handed
    // on and written out like a finished one.
    const std::atomic<bool>* stop = nullptr;
    std::shared_ptr<RandomSource> random;
    // Decode the samples one after another instead of together (the same
    // texts; for tests and comparison). Together, the progress follows the
    // run, `partial` shows the first sample, every sample is handed on when
    // the run's last token is decided, and a stop hands on what every sample
    // has so far.
    bool one_by_one = false;
    // What the run tells the writer beside its samples: that the cached
    // sampler stops at the end of the model's context, and where.
    std::function<void(const std::string& text)> note;
};

// Runs settings.nsamples samples (settings.nsamples / settings.batch_size
// of them decoded, each handed on batch_size times). `generated` is the sample counter, reset
// to 0 and raised before each sample is assembled. Banners and texts go to
// `out`, flushed after each sample. Throws on any failure; a stop request
// ends it with GenerationStopped.
void analyse(Arg& settings, int& generated, const RunHooks& hooks, std::ostream& out);

// The banner a run writes before sample `number` (counted from 1): a rule,
// " SAMPLE n ", a rule, and an empty line.
std::string sample_banner(int number);

// The ids of the prompt as the run feeds them to the model.
std::vector<int64_t> prompt_ids(const Tokenizer& tokenizer, const std::string& prefix);

// What the model reads of a draft.
enum class DraftReading {
    LastLine,  // the draft's last line that holds text
    Draft,     // the end of the whole draft, as much as leaves room for the new tokens
};

// The prompt a run continues from `draft`: its last line that holds text
// (empty lines after it are passed over), as much of its end as fits the
// model's window of n_ctx - 1 positions; or the longest end of the whole
// draft (whole characters) whose tokens number at most max(1, n_ctx -
// length), so that prompt and sample fit the model's context. `shortened`,
// when given, says whether the text was cut.
std::string prompt_of_draft(const Tokenizer& tokenizer, const std::string& draft, DraftReading reading,
                            int64_t n_ctx, int length, bool* shortened = nullptr);

}  // namespace plumaris
