/*
 * Measures a saved model's mean loss over a corpus, in nats per token. The text becomes one id
 * stream, cut into windows no longer than the context; each window's logits are scored against the
 * ids that follow, and the total is divided once at the end.
 */
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "corpus.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "load_tokenizer.h"
#include "trainer.h"

namespace plumaris::train {

Evaluation evaluate_model(const std::string& model_dir, const std::vector<std::string>& corpus) {
    const auto tokenizer = load_tokenizer(model_dir);
    const auto model = load_language_model(model_dir, "cpu");
    check_vocabulary_fits(*tokenizer, *model);
    const std::vector<int64_t> ids = encode(read_corpus(corpus), *tokenizer);
    // Byte-level BPE spells every text: no target is unknown.
    const int64_t unk = tokenizer->unknown_id().value_or(-1);

    c10::InferenceMode guard;
    Evaluation result;
    result.has_unknown = unk >= 0;
    double total = 0;
    const auto n = static_cast<int64_t>(ids.size());
    // Windows overlap by one id, so every id after the first is predicted once.
    for (int64_t start = 0; start + 1 < n; start += std::max<int64_t>(1, model->n_ctx() - 1)) {
        // With a context of 4 and 10 ids, windows start at 0, 3 and 6 and predict ids 1 to 9.
        const int64_t length = std::min(model->n_ctx(), n - start);
        // The tensor borrows the memory of ids, which must stay alive and unchanged meanwhile.
        const auto window = at::from_blob(const_cast<int64_t*>(ids.data() + start), {1, length}, at::kLong);
        // The last position is dropped because its target lies outside the window.
        const auto logits = model->forward(window)[0].slice(0, 0, length - 1);   // [L-1, V]
        const auto targets = window[0].slice(0, 1, length);                       // [L-1]
        const auto log_probs = at::log_softmax(logits, -1).gather(1, targets.unsqueeze(1));
        total -= log_probs.sum().item<double>();
        result.tokens += length - 1;
        result.unknown += targets.eq(unk).sum().item<int64_t>();
    }
    if (result.tokens == 0) throw std::runtime_error("The corpus gives too few tokens to evaluate");
    // Dividing by tokens rather than windows keeps a short last window from weighing too much.
    result.loss = total / static_cast<double>(result.tokens);
    return result;
}

}  // namespace plumaris::train
