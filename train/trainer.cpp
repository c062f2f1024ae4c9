#include "trainer.h"

#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "checkpoint.h"
#include "corpus.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "load_tokenizer.h"
#include "output_directory.h"
#include "safetensors_writer.h"
#include "sampling.h"
#include "token_text.h"
#include "tokenization_bert.h"
#include "trainable_gpt2.h"
#include "training_state.h"

namespace plumaris::train {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a second are cut off and minutes are the largest unit: 125.9 gives "2m5s" and 3700
// gives "61m40s".
std::string duration_text(double seconds) {
    const auto s = static_cast<int64_t>(seconds);
    std::ostringstream out;
    if (s >= 60) out << s / 60 << "m";
    out << s % 60 << "s";
    return out.str();
}

// Random windows of block + 1 ids from a stream: inputs and next-token targets.
std::pair<torch::Tensor, torch::Tensor> batch_of(const std::vector<int64_t>& ids, int64_t batch, int64_t block,
                                                 std::mt19937_64& rng) {
    // Both bounds are inclusive. With 10 ids and a block of 4 the start is 0 to 5, and the targets
    // of start 5 end at index 9, the last id. The subtraction is unsigned, so ids must hold at
    // least block + 1 entries; train_model checks this before the first call.
    std::uniform_int_distribution<std::size_t> start(0, ids.size() - static_cast<std::size_t>(block) - 1);
    auto x = torch::empty({batch, block}, torch::kLong);
    auto y = torch::empty({batch, block}, torch::kLong);
    for (int64_t b = 0; b < batch; ++b) {
        const std::size_t s = start(rng);
        // x[b] is a view of row b, so the copy lands in x itself. The targets are the same window
        // moved on by one id.
        std::memcpy(x[b].data_ptr<int64_t>(), ids.data() + s, static_cast<std::size_t>(block) * sizeof(int64_t));
        std::memcpy(y[b].data_ptr<int64_t>(), ids.data() + s + 1, static_cast<std::size_t>(block) * sizeof(int64_t));
    }
    return {x, y};
}

// Flattens batch and time into one list of predictions, so the result is the mean over all batch *
// block tokens.
torch::Tensor loss_of(TrainableGPT2& model, const torch::Tensor& x, const torch::Tensor& y) {
    const auto logits = model->forward(x);
    return torch::nn::functional::cross_entropy(logits.view({-1, logits.size(-1)}), y.view({-1}));
}

// Averages 8 batches of 8 windows. The generator is local, so evaluating more or less often does
// not change which windows training draws.
double validation_loss(TrainableGPT2& model, const std::vector<int64_t>& val, int64_t block) {
    torch::NoGradGuard no_grad;
    std::mt19937_64 rng(42);  // the same windows at every evaluation
    double total = 0;
    const int rounds = 8;
    for (int i = 0; i < rounds; ++i) {
        auto [x, y] = batch_of(val, 8, block, rng);
        total += loss_of(model, x, y).item<double>();
    }
    return total / rounds;
}

// Copies the weights of an existing model; embedding rows follow the tokens,
// so rows of tokens the old vocabulary lacks keep their fresh start.
void start_from(TrainableGPT2& model, const Checkpoint& checkpoint, const std::vector<std::string>& vocab,
                const BertTokenizer& old_tokenizer) {
    // Autograd refuses in-place writes to parameters that require gradients, so recording is off
    // during the copy.
    torch::NoGradGuard no_grad;
    for (auto& p : model->named_parameters()) {
        const auto& source = checkpoint.tensors.at(p.key());
        if (p.key() == "wte.weight") {
            for (std::size_t id = 0; id < vocab.size(); ++id) {
                // Rows are matched by token text, since the same token can have different ids in
                // the two vocabularies. If a token is id 7 now and was id 12 before, row 7
                // receives the old row 12.
                const auto it = old_tokenizer.vocab.find(vocab[id]);
                if (it != old_tokenizer.vocab.end()) p.value()[static_cast<int64_t>(id)].copy_(source[it->second]);
            }
        } else {
            p.value().copy_(source);
        }
    }
}

// Copies every weight of a model whose tokenizer is kept: the ids, and so
// the embedding rows, are the same. A file with an output head of its own
// is refused, since the trainable model ties its head to the embedding.
void start_from_same_tokens(TrainableGPT2& model, const Checkpoint& checkpoint, const std::string& from) {
    torch::NoGradGuard no_grad;
    if (const auto head = checkpoint.tensors.find("lm_head.weight"); head != checkpoint.tensors.end()) {
        if (!at::equal(head->second, checkpoint.tensors.at("wte.weight"))) {
            throw std::runtime_error("'" + from + "' has an output head (lm_head.weight) of its own, unlike its token "
                                     "embedding: plumaris-train continues only models whose head is the embedding");
        }
    }
    for (auto& p : model->named_parameters()) p.value().copy_(checkpoint.tensors.at(p.key()));
}

// Copies the tokenizer files of `from` into the new model, so it reads its
// text as `from` does.
void copy_tokenizer_files(const fs::path& from, const fs::path& staging) {
    for (const auto& name : kTokenizerFileNames) {
        std::error_code ec;
        if (!fs::is_regular_file(from / name, ec)) continue;
        fs::copy_file(from / name, staging / name, ec);
        if (ec) throw std::runtime_error("Cannot copy " + (from / name).string() + " into the new model: " + ec.message());
    }
}

// What training holds in memory, as printed before it starts: four float32
// copies of every parameter (weights, gradients, AdamW's two moments), and
// the activations autograd keeps for the backward pass, which grow with
// batch x block: per block about 20 widths and 3 attention rows per token,
// and four rows of the vocabulary per token for the logits, their
// log-softmax and the two gradients. docs/performance.md sets it beside the
// peak that /usr/bin/time measures.
std::string memory_text(const GPT2Config& c, int64_t parameters, int64_t batch, int64_t block) {
    const double mb = 1024.0 * 1024.0;
    const double state = 16.0 * static_cast<double>(parameters) / mb;
    const double tokens = static_cast<double>(batch * block);
    const double activations =
        4.0 * tokens *
        (static_cast<double>(c.n_layer) * (20.0 * static_cast<double>(c.n_embd) + 3.0 * static_cast<double>(c.n_head * block)) +
         4.0 * static_cast<double>(c.vocab_size)) /
        mb;
    char text[320];
    std::snprintf(text, sizeof text,
                  "memory: about %.1f MiB: %.1f MiB for the weights, gradients and optimizer state (16 bytes x %lld "
                  "parameters) and %.1f MiB of activations for %lld x %lld tokens (--batch, --block)",
                  state + activations, state, static_cast<long long>(parameters), activations,
                  static_cast<long long>(batch), static_cast<long long>(block));
    return text;
}

// Ends a file of the model's: a failed write (a full disk) fails the run
// rather than leaving a short file in the model, whose README.md is also the
// mark by which a later run knows it may replace the directory.
void finish(std::ofstream& out, const fs::path& file) {
    out.flush();
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + file.string() + ": the disk may be full");
}

void write_readme(const fs::path& dir, const TrainOptions& o, const TrainResult& r, const GPT2Config& c, int64_t block,
                  std::size_t corpus_bytes, const Tokenizer& tokenizer, const std::string& prompt,
                  const std::string& sample) {
    std::ofstream out(dir / "README.md");
    out << kReadmeTitle << "\n\n";
    out << "- Corpus: ";
    for (std::size_t i = 0; i < o.corpus.size(); ++i) out << (i ? ", " : "") << "`" << o.corpus[i] << "`";
    out << " (" << corpus_bytes << " bytes)\n";
    if (!o.val_corpus.empty()) {
        out << "- Held out for validation: ";
        for (std::size_t i = 0; i < o.val_corpus.size(); ++i) out << (i ? ", " : "") << "`" << o.val_corpus[i] << "`";
        out << "\n";
    }
    if (!o.from.empty()) out << "- Continued from: `" << o.from << "`\n";
    if (tokenizer.kind() == TokenizerKind::ByteLevelBpe) {
        out << "- Tokenizer: " << tokenizer_kind_name(tokenizer.kind()) << ", kept from the model it continues\n";
    }
    if (r.first_step > 1) {
        out << "- Resumed from: `" << o.checkpoint << "` after step " << r.first_step - 1 << "\n";
    }
    out << "- Size: " << c.n_layer << " layers, width " << c.n_embd << ", " << c.n_head << " heads, context "
        << c.n_ctx << ", vocabulary " << c.vocab_size << ", weights " << o.dtype << "\n";
    out << "- Command: `" << o.command << "`\n";
    out << "- Seed: " << o.seed << "\n";
    out << "- Steps: " << o.steps << " of " << o.batch << " x " << block << " tokens (" << o.steps * o.batch * block
        << " tokens seen); " << r.tokens << " training tokens in the corpus; " << duration_text(r.seconds) << "\n";
    char losses[128];
    std::snprintf(losses, sizeof losses, "- Final loss: training %.3f, validation %.3f\n", r.train_loss, r.val_loss);
    out << losses << "\n## Sample (";
    if (prompt.empty()) {
        out << "from a document's start";
    } else {
        out << "prompt \"" << prompt << "\"";
    }
    out << ", 100 tokens)\n\n" << sample << "\n";
    finish(out, dir / "README.md");
}

// Refuses, before anything is trained, a checkpoint file the run may not
// write: one that exists when not resuming (it may be another run's, or
// the user's), a missing one when resuming, one inside the model directory,
// which is replaced whole at the end.
void check_checkpoint_file(const TrainOptions& o, const fs::path& target) {
    if (o.checkpoint.empty()) {
        if (o.resume) throw std::runtime_error("--resume needs --checkpoint FILE, the checkpoint to continue");
        return;
    }
    std::error_code ec;
    const fs::path file = fs::absolute(o.checkpoint).lexically_normal();
    const fs::path relative = file.lexically_relative(target);
    if (!relative.empty() && *relative.begin() != "..") {
        throw std::runtime_error("The checkpoint '" + o.checkpoint + "' lies inside the model directory " +
                                 target.string() + ", which is replaced whole: name a file outside it");
    }
    const bool exists = fs::exists(fs::symlink_status(o.checkpoint, ec));
    if (o.resume && !exists) throw std::runtime_error("There is no checkpoint '" + o.checkpoint + "' to resume");
    if (!o.resume && exists) {
        throw std::runtime_error("The checkpoint '" + o.checkpoint +
                                 "' exists: add --resume to continue from it, or name a new file");
    }
    if (exists && !fs::is_regular_file(o.checkpoint, ec)) {
        throw std::runtime_error("The checkpoint '" + o.checkpoint + "' is not a regular file");
    }
}

}  // namespace

TrainResult train_model(const TrainOptions& o) {
    // A target the trainer may not replace is refused before anything else.
    // The model is written in a private directory beside it and swapped in
    // at the end, so a failed or stopped run never leaves half a model there.
    OutputDirectory output(o.out);
    const fs::path& staging = output.staging();
    check_checkpoint_file(o, output.target());
    torch::manual_seed(o.seed);
    std::mt19937_64 rng(o.seed);
    set_compute_threads(o.threads);
    const auto started = Clock::now();

    const Corpus corpus = read_corpus(o.corpus);
    // A byte-level BPE model keeps its tokenizer, read from the copies in
    // the new model; otherwise the corpus gives a WordPiece vocabulary.
    const std::unique_ptr<Tokenizer> from_tokenizer = o.from.empty() ? nullptr : load_tokenizer(o.from);
    const bool keeps_tokenizer = from_tokenizer && from_tokenizer->kind() == TokenizerKind::ByteLevelBpe;
    std::vector<std::string> vocab;
    std::unique_ptr<Tokenizer> tokenizer;
    if (keeps_tokenizer) {
        copy_tokenizer_files(o.from, staging);
        tokenizer = load_tokenizer(staging.string());
    } else {
        vocab = build_vocab(corpus, o.min_count);
        const std::string vocab_file = (staging / "vocab.txt").string();
        std::ofstream out(vocab_file, std::ios::binary);
        for (const auto& token : vocab) out << token << '\n';
        finish(out, vocab_file);
        tokenizer = std::make_unique<BertTokenizer>(vocab_file);
    }
    GPT2Config config;
    std::unique_ptr<Checkpoint> base;
    if (!o.from.empty()) {
        base = std::make_unique<Checkpoint>(load_checkpoint(o.from));
        if (base->stored_dtype == "q8_0") {
            throw std::runtime_error("'" + o.from + "' is quantized (q8_0): continue from the model it was made from");
        }
        config = base->config;
    } else {
        config.n_layer = o.layers;
        config.n_embd = o.width;
        config.n_head = o.heads;
        config.n_inner = 4 * o.width;
        config.n_ctx = config.n_positions = o.context;
        if (o.width % o.heads != 0) throw std::runtime_error("--width must be a multiple of --heads");
    }
    if (keeps_tokenizer) {
        if (tokenizer->max_id() >= config.vocab_size) {
            throw std::runtime_error("The tokenizer of '" + o.from + "' has ids up to " +
                                     std::to_string(tokenizer->max_id()) + " but its model only " +
                                     std::to_string(config.vocab_size) + " token embeddings");
        }
    } else {
        config.vocab_size = static_cast<int64_t>(vocab.size());
    }
    const int64_t block = o.block > 0 ? o.block : std::min<int64_t>(128, config.n_ctx);
    if (block > config.n_ctx) {
        throw std::runtime_error("--block (" + std::to_string(block) + ") must not exceed the context size (" +
                                 std::to_string(config.n_ctx) + ")");
    }

    std::vector<int64_t> train = encode(corpus, *tokenizer);
    std::vector<int64_t> val;
    if (!o.val_corpus.empty()) {
        val = encode(read_corpus(o.val_corpus), *tokenizer);
    } else {
        const auto val_size = static_cast<std::size_t>(static_cast<double>(train.size()) * o.val_fraction);
        val.assign(train.end() - static_cast<std::ptrdiff_t>(val_size), train.end());
        train.resize(train.size() - val_size);
    }
    const auto least = static_cast<std::size_t>(block) + 2;
    if (train.size() < least || val.size() < least) {
        throw std::runtime_error("The corpus gives " + std::to_string(train.size()) + " training and " +
                                 std::to_string(val.size()) + " held-out tokens: too few for windows of " +
                                 std::to_string(block));
    }

    TrainableGPT2 model(config);
    if (base) {
        if (keeps_tokenizer) {
            start_from_same_tokens(model, *base, o.from);
        } else {
            start_from(model, *base, vocab, dynamic_cast<const BertTokenizer&>(*from_tokenizer));
        }
        base.reset();  // the model holds its own copy
    }
    int64_t parameter_count = 0;
    for (const auto& p : model->parameters()) parameter_count += p.numel();
    std::fprintf(stderr, "corpus: %zu documents, %zu tokens (%zu held out); vocabulary %lld; %lld parameters\n",
                 corpus.documents.size(), train.size() + (o.val_corpus.empty() ? val.size() : 0), val.size(),
                 static_cast<long long>(tokenizer->vocab_size()), static_cast<long long>(parameter_count));
    std::fprintf(stderr, "%s\n", memory_text(config, parameter_count, o.batch, block).c_str());

    // Weight decay on matrices only, not on biases, norms or embeddings.
    std::vector<torch::Tensor> decayed, plain;
    for (auto& p : model->named_parameters()) {
        const bool matrix = p.value().dim() == 2 && p.key().find("wte") == std::string::npos &&
                            p.key().find("wpe") == std::string::npos;
        (matrix ? decayed : plain).push_back(p.value());
    }
    torch::optim::AdamW optimizer(
        {torch::optim::OptimizerParamGroup(decayed, std::make_unique<torch::optim::AdamWOptions>(
                                                        torch::optim::AdamWOptions(o.lr).weight_decay(o.weight_decay).betas({0.9, 0.95}))),
         torch::optim::OptimizerParamGroup(plain, std::make_unique<torch::optim::AdamWOptions>(
                                                      torch::optim::AdamWOptions(o.lr).weight_decay(0.0).betas({0.9, 0.95})))});

    TrainResult result;
    result.tokens = static_cast<int64_t>(train.size());
    double smoothed = 0;
    TrainingState state;
    state.identity = {o.batch, block, config.vocab_size, training_data_hash(train)};
    if (o.resume) {
        state = load_training_state(o.checkpoint, state.identity, *model, optimizer);
        if (state.step >= o.steps) {
            throw std::runtime_error("The checkpoint '" + o.checkpoint + "' is at step " + std::to_string(state.step) +
                                     ": --steps " + std::to_string(o.steps) + " leaves nothing to train");
        }
        std::istringstream(state.rng) >> rng;
        smoothed = state.smoothed;
        result.first_loss = state.first_loss;
        result.first_step = state.step + 1;
        std::fprintf(stderr, "resuming after step %lld from %s\n", static_cast<long long>(state.step), o.checkpoint.c_str());
    }
    int64_t saved_step = state.step;
    const auto save_state = [&](int64_t step) {
        state.step = step;
        std::ostringstream generator;
        generator << rng;
        state.rng = generator.str();
        state.smoothed = smoothed;
        state.first_loss = result.first_loss;
        save_training_state(o.checkpoint, state, *model, optimizer);
        saved_step = step;
        std::fprintf(stderr, "checkpoint: step %lld saved in %s\n", static_cast<long long>(step), o.checkpoint.c_str());
    };
    const int64_t checkpoint_every = o.checkpoint_every > 0 ? o.checkpoint_every : o.eval_every;
    const auto loop_start = Clock::now();
    for (int64_t step = result.first_step; step <= o.steps; ++step) {
        if (o.stop != nullptr && o.stop->load()) {
            std::string kept;
            if (!o.checkpoint.empty() && step - 1 > saved_step) save_state(step - 1);
            if (!o.checkpoint.empty() && saved_step > 0) {
                kept = "; the checkpoint " + o.checkpoint + " holds step " + std::to_string(saved_step) +
                       ": the same command with --resume continues from it";
            }
            throw std::runtime_error("Stopped at step " + std::to_string(step) + " of " + std::to_string(o.steps) +
                                     ": nothing was written to " + output.target().string() + kept);
        }
        // Linear warm-up, then cosine decay to a tenth of the peak.
        double lr = o.lr;
        if (step <= o.warmup) {
            lr = o.lr * static_cast<double>(step) / static_cast<double>(o.warmup);
        } else {
            const double progress = static_cast<double>(step - o.warmup) / static_cast<double>(std::max<int64_t>(1, o.steps - o.warmup));
            lr = o.lr * (0.1 + 0.9 * 0.5 * (1.0 + std::cos(M_PI * progress)));
        }
        for (auto& group : optimizer.param_groups()) static_cast<torch::optim::AdamWOptions&>(group.options()).lr(lr);

        auto [x, y] = batch_of(train, o.batch, block, rng);
        const auto loss = loss_of(model, x, y);
        optimizer.zero_grad();
        loss.backward();
        torch::nn::utils::clip_grad_norm_(model->parameters(), o.clip);
        optimizer.step();
        const double value = loss.item<double>();
        if (step == 1) result.first_loss = value;
        smoothed = step == 1 ? value : 0.9 * smoothed + 0.1 * value;

        const bool evaluate = step % o.eval_every == 0 || step == o.steps;
        if (evaluate) result.val_loss = validation_loss(model, val, block);
        if (step % o.log_every == 0 || evaluate) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - loop_start).count();
            const auto done = static_cast<double>(step - result.first_step + 1);  // by this run
            const double tokens_per_s = done * static_cast<double>(o.batch * block) / elapsed;
            const double left = elapsed / done * static_cast<double>(o.steps - step);
            std::fprintf(stderr, "step %lld/%lld  loss %.3f", static_cast<long long>(step), static_cast<long long>(o.steps), smoothed);
            if (evaluate) std::fprintf(stderr, "  val %.3f", result.val_loss);
            std::fprintf(stderr, "  %.0f tok/s  %.1f steps/min  lr %.2e  left %s\n", tokens_per_s, 60.0 * done / elapsed, lr,
                         duration_text(left).c_str());
        }
        if (!o.checkpoint.empty() && step % checkpoint_every == 0) save_state(step);
        if (o.after_step) o.after_step(step);
    }
    result.train_loss = smoothed;

    std::vector<std::pair<std::string, at::Tensor>> tensors;
    const auto params = model->named_parameters();
    for (const auto& [name, shape] : gpt2_tensor_shapes(config)) tensors.emplace_back(name, params[name].detach());
    save_safetensors((staging / "model.safetensors").string(), tensors, o.dtype == "F32" ? DType::F32 : DType::F16);
    result.weights = tensors;
    write_gpt2_config((staging / "config.json").string(), config);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Read the directory back as the application does and write a sample.
    const auto loaded = load_language_model(staging.string(), "cpu");
    SamplingControl control;
    control.random = make_random_source(o.seed);
    // The WordPiece sample starts from its prompt's ids as they are; a
    // byte-level one without a prompt from "<|endoftext|>", a document's start.
    const std::string prompt = !o.sample_prompt.empty() || keeps_tokenizer ? o.sample_prompt : "我们";
    std::vector<int64_t> context = tokenizer->encode(prompt);
    if (context.empty() && keeps_tokenizer) context.push_back(*tokenizer->end_of_text_id());
    std::vector<int64_t> sample_ids =
        sample_sequence(*loaded, context, 100, loaded->n_ctx(), *tokenizer, 1.0, 8, 0.0, 1.0, "cpu", control);
    if (prompt.empty()) sample_ids.erase(sample_ids.begin());  // the separator, which is no text
    write_readme(staging, o, result, config, block, corpus.bytes, *tokenizer, prompt, sample_text(*tokenizer, sample_ids));
    output.install();
    std::fprintf(stderr, "wrote %s in %s: training loss %.3f, validation loss %.3f\n", o.out.c_str(),
                 duration_text(result.seconds).c_str(), result.train_loss, result.val_loss);
    return result;
}

}  // namespace plumaris::train
