/*
 * Cuts a draft down to a prompt the model can read, and turns a prompt into samples that are
 * written under numbered banners. The samplers report through a SamplingControl, whose callbacks
 * keep the ids of unfinished samples so that a stop can still hand them on. Samples are decoded
 * all together or one after another, and both ways end in the same step that counts, announces and
 * writes a text. A finished or stopped run closes with a rule of 80 signs, and a stop is then
 * thrown on to the caller.
 */
#include "run.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "gpt2_model.h"
#include "text_assembly.h"
#include "token_text.h"
#include "tokenizer.h"

namespace plumaris {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::string sample_banner(int number) {
    const std::string rule(40, '=');
    return rule + " SAMPLE " + std::to_string(number) + " " + rule + "\n\n";
}

std::vector<int64_t> prompt_ids(const Tokenizer& tokenizer, const std::string& prefix) {
    return tokenizer.encode(prefix);
}

namespace {

// The longest end of `text` (whole UTF-8 characters) whose tokens number at
// most `room`, found by halving.
std::string end_that_fits(const Tokenizer& tokenizer, const std::string& text, std::size_t room) {
    if (prompt_ids(tokenizer, text).size() <= room) return text;
    std::vector<std::size_t> starts;  // where each UTF-8 character starts
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    // The text from `too_long` on is known to exceed `room`; the text from `fits` on was measured
    // to fit, or is empty while `fits` is starts.size(). With 5 characters, 2 is tried first; if
    // that fits, 1 is next, and if that is too long the result starts at 2.
    std::size_t fits = starts.size(), too_long = 0;  // indices into starts: fits, and the last known not to
    while (fits - too_long > 1) {
        const std::size_t middle = too_long + (fits - too_long) / 2;
        if (prompt_ids(tokenizer, text.substr(starts[middle])).size() <= room) {
            fits = middle;
        } else {
            too_long = middle;
        }
    }
    return fits < starts.size() ? text.substr(starts[fits]) : std::string();
}

// The line feed is not in the set because the caller passes a line without it. An empty line holds
// no text.
bool holds_text(const std::string& line) {
    return line.find_first_not_of(" \t\r\f\v") != std::string::npos;
}

}  // namespace

std::string prompt_of_draft(const Tokenizer& tokenizer, const std::string& draft, DraftReading reading,
                            int64_t n_ctx, int length, bool* shortened) {
    // The whole draft leaves room for the new tokens; a last line is cut
    // only where it alone is longer than the model's window.
    const int64_t fits_in = reading == DraftReading::Draft ? n_ctx - length : n_ctx - 1;
    // With n_ctx 1024 and length 100 a whole draft gets 924 tokens. Without the floor of 1, a
    // length above n_ctx would give a negative room, which the cast turns into a huge one.
    const auto room = static_cast<std::size_t>(std::max<int64_t>(1, fits_in));
    std::string text = draft;
    if (reading == DraftReading::LastLine) {
        // The last line that holds text: a draft ending in empty lines
        // continues its last written line.
        std::size_t end = draft.size();
        for (;;) {
            // At end 0, end - 1 would wrap round and find the draft's last feed again, so the
            // search is skipped. For "ab\n\n" the ends tried are 4, 3 and 2: two empty lines, then
            // "ab".
            const std::size_t feed = end == 0 ? std::string::npos : draft.rfind('\n', end - 1);
            const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
            text = draft.substr(begin, end - begin);
            if (holds_text(text) || begin == 0) break;
            end = feed;
        }
    }
    const std::string fits = end_that_fits(tokenizer, text, room);
    // Measured against the chosen text and not the draft, so passing over empty lines does not
    // count as a cut.
    if (shortened != nullptr) *shortened = fits.size() < text.size();
    return fits;
}

void analyse(Arg& settings, int& generated, const RunHooks& hooks, std::ostream& out) {
    RunResources current = hooks.resources();
    if (settings.length == -1) settings.length = static_cast<int>(current.model->n_ctx());
    const std::vector<int64_t> context = prompt_ids(*current.tokenizer, settings.prefix);
    if (context.empty()) throw GenerationError("The prompt \"" + settings.prefix + "\" gives no tokens");
    if (settings.fast_pattern && hooks.note) {
        const int64_t n_ctx = current.model->n_ctx();
        const int drawn = cached_sampler_tokens(n_ctx, context.size(), settings.length);
        if (drawn < settings.length) {
            hooks.note("The model's context holds " + std::to_string(n_ctx) + " positions: the cached sampler stops after " +
                       std::to_string(drawn) + " of the " + std::to_string(settings.length) +
                       " new tokens asked for, and every sample is kept");
        }
    }

    // A temperature of 0 takes the likeliest token, as the server's does.
    const SamplingSettings sampling = effective_sampling(settings.sampling());
    SamplingControl control;
    control.progress = hooks.progress;
    control.stop = hooks.stop;
    control.random = hooks.random;
    std::shared_ptr<GPT2LMHeadModel> cached_for;
    std::vector<int64_t> written;  // the sample being written, as far as it goes
    Clock::time_point last_partial{};
    control.on_token = [&](const std::vector<int64_t>& ids) {
        // Kept before the checks below, since a stopped one-by-one run hands these ids on even
        // without a partial hook. At an interval of 50 ms, tokens at 0, 20 and 60 ms are shown at
        // 0 and 60.
        written = ids;
        if (!hooks.partial) return;
        const auto now = Clock::now();
        if (now - last_partial < std::chrono::milliseconds(hooks.partial_interval_ms)) return;
        last_partial = now;
        hooks.partial(growing_sample_text(*current.tokenizer, ids));
    };

    generated = 0;
    const auto hand_on = [&](const std::vector<int64_t>& ids) {
        generated += 1;
        const std::string text = sample_text(*current.tokenizer, ids);
        out << sample_banner(generated) << std::flush;
        if (hooks.result) hooks.result(text);
        out << text << std::endl;
    };
    // With nsamples 6 and batch_size 2, 3 texts are decoded and each is handed on twice.
    const int decoded = settings.nsamples / settings.batch_size;
    if (!hooks.one_by_one) {
        // Every sample at once, the first one shown as it grows.
        std::vector<std::vector<int64_t>> so_far(static_cast<std::size_t>(std::max(decoded, 0)));
        control.on_sample_token = [&](int sample, const std::vector<int64_t>& ids) {
            so_far[static_cast<std::size_t>(sample)] = ids;
            if (sample == 0) control.on_token(ids);
        };
        std::vector<std::vector<int64_t>> samples;
        try {
            samples = generate_together(decoded, *current.model, context, settings.length, *current.tokenizer,
                                        sampling, current.device, control);
        } catch (const GenerationStopped&) {
            // A sample without a new token is passed over, and a stopped one is handed on once,
            // not batch_size times.
            for (const auto& ids : so_far) {
                if (ids.size() > context.size()) hand_on(ids);
            }
            out << std::string(80, '=') << std::endl;
            throw;
        }
        for (const auto& ids : samples) {
            for (int i = 0; i < settings.batch_size; ++i) hand_on(ids);
        }
        out << std::string(80, '=') << std::endl;
        return;
    }
    for (int batch = 0; batch < decoded; ++batch) {
        current = hooks.resources();
        // `cached_for` starts null, so the first round makes a cache. Holding the old model here
        // also keeps a new one from getting its address and passing for it.
        if (current.model != cached_for) {  // the prompt's cache belongs to one model
            control.prompt_cache = make_prompt_cache();
            cached_for = current.model;
        }
        // Otherwise a stop before the next sample's first token would hand on the previous sample
        // again.
        written.clear();
        last_partial = {};  // the first token shows at once
        std::vector<int64_t> ids;
        try {
            ids = generate(current.model->n_ctx(), *current.model, context, settings.length, *current.tokenizer,
                           sampling.temperature, sampling.top_k, sampling.top_p, sampling.repetition_penalty,
                           current.device, sampling.cached_sampler, control);
        } catch (const GenerationStopped&) {
            if (written.size() > context.size()) hand_on(written);
            out << std::string(80, '=') << std::endl;
            throw;
        }
        for (int i = 0; i < settings.batch_size; ++i) hand_on(ids);
    }
    out << std::string(80, '=') << std::endl;
}

}  // namespace plumaris
