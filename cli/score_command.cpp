/*
 * Scores a text by how probable the model finds each token after those before it. The token ids go
 * through the model in one forward pass, the log-probability of each actual next token is picked
 * out and summed, and the result is printed as one JSON object.
 */
#include <ATen/ATen.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "model_choice.h"
#include "run.h"
#include "tokenization_bert.h"

namespace plumaris::cli {

void add_score_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("score", "Log-probability and perplexity of a text under a model");
    const auto model_choice = ModelChoice::add_to(*cmd, "Model directory (config.json, weights, and vocab.txt or vocab.json with merges.txt)");
    auto text = std::make_shared<std::string>();
    cmd->add_option("--text", *text, "The text to score")->required();
    auto no_cache = std::make_shared<bool>(false);
    cmd->add_flag("--no-cache", *no_cache,
                  "Leave out the key/value cache generation reads (for a q8_0 model, whose cache is 8-bit: the "
                  "cost of its weights alone)");
    cmd->callback([=] {
        const RunResources loaded = model_choice->load();
        const auto& model = loaded.model;
        const std::vector<int64_t> ids = prompt_ids(*loaded.tokenizer, *text);
        const auto n = static_cast<int64_t>(ids.size());
        // The first token is only context, so a single token leaves nothing to score and would
        // make the perplexity divide by zero.
        if (n < 2 || n > model->n_ctx()) {
            throw std::runtime_error("The text gives " + std::to_string(n) + " tokens; scoring needs between 2 and " +
                                     std::to_string(model->n_ctx()) + " (the model's context size)");
        }
        const at::Tensor input = at::tensor(ids).view({1, -1});
        // The text goes through the key/value cache as a prompt does when
        // generating, so that the score is what generation reads.
        KVCache cache = *no_cache ? KVCache{} : model->new_cache(n);
        const at::Tensor logits = model->forward(input, *no_cache ? nullptr : &cache)[0];
        // Doubles keep rounding errors small when many terms are summed.
        const at::Tensor logp = at::log_softmax(logits.to(at::kDouble), -1);  // [N, V]
        // Row i of the logits predicts token i + 1. For the ids 7, 8, 9 the targets are 8 and 9,
        // gathered from rows 0 and 1; the last row has no token to be compared with.
        const at::Tensor next = input[0].narrow(0, 1, n - 1).unsqueeze(1);
        const double total = logp.narrow(0, 0, n - 1).gather(1, next).sum().item<double>();
        // Four tokens with a total of -6 make three predictions, so the perplexity is exp(2),
        // about 7.39.
        const nlohmann::json out = {
            {"tokens", n}, {"logprob", total}, {"perplexity", std::exp(-total / static_cast<double>(n - 1))}};
        std::cout << out.dump() << std::endl;
    });
}

}  // namespace plumaris::cli
