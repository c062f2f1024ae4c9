#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "checkpoint.h"
#include "corpus.h"
#include "fixtures.h"
#include "gpt2_config.h"
#include "load_tokenizer.h"
#include "safetensors_writer.h"
#include "tokenization_bert.h"
#include "output_directory.h"
#include "trainer.h"

namespace plumaris::train {
namespace {
using plumaris::testing::fixture;
using plumaris::testing::TempDir;

// Small enough to train within a test, yet with enough steps for the loss to fall clearly. Tests
// that check exact numbers, such as block against context, set those fields themselves.
TrainOptions tiny_options(const std::string& out) {
    TrainOptions o;
    o.corpus = {fixture("corpus/fortunes_head.txt")};
    o.out = out;
    o.layers = 1;
    o.width = 32;
    o.heads = 2;
    o.context = 32;
    o.block = 16;
    o.batch = 4;
    o.steps = 40;
    o.warmup = 5;
    o.eval_every = 20;
    o.log_every = 1000;
    // Keeps even characters that occur once, so text from the training corpus has no unknown
    // tokens.
    o.min_count = 1;
    o.lr = 3e-3;
    o.dtype = "F32";
    o.val_fraction = 0.1;
    o.sample_prompt = "人生";
    return o;
}

TEST(Train, LowersTheLossAndWritesALoadableDirectory) {
    TempDir dir;
    const TrainResult r = train_model(tiny_options(dir / "m"));
    // A margin rather than a plain comparison, so that noise between batches can't pass for
    // learning.
    EXPECT_LT(r.train_loss, r.first_loss - 0.5);
    const Checkpoint written = load_checkpoint(dir / "m");
    ASSERT_EQ(written.tensors.size(), r.weights.size());
    for (const auto& [name, tensor] : r.weights) {
        // Exact equality, not closeness: the file must hold the very weights that the result
        // returns.
        EXPECT_TRUE(at::equal(written.tensors.at(name), tensor)) << name;
    }
    EXPECT_EQ(written.config.n_ctx, 32);
    const BertTokenizer tokenizer(dir / "m/vocab.txt");
    EXPECT_EQ(written.config.vocab_size, tokenizer.vocab_size());
    EXPECT_NE(testing::read_file(dir / "m/README.md").find("validation"), std::string::npos);
}

TEST(Train, SameSeedSameModel) {
    TempDir dir;
    TrainOptions o = tiny_options(dir / "a");
    o.steps = 5;
    const TrainResult a = train_model(o);
    // Only the target differs. Both runs share a process, so the second matches only if
    // train_model restarts its random state from the seed. Weights are compared by position, so
    // their order has to repeat as well.
    o.out = dir / "b";
    const TrainResult b = train_model(o);
    for (std::size_t i = 0; i < a.weights.size(); ++i) {
        EXPECT_TRUE(at::equal(a.weights[i].second, b.weights[i].second)) << a.weights[i].first;
    }
}

TEST(Train, FineTuningStartsFromTheGivenWeights) {
    TempDir dir;
    const TrainResult base = train_model(tiny_options(dir / "base"));
    // A new corpus with its own vocabulary: one document of the old corpus
    // plus characters the old one lacks.
    dir.write("new.txt", "人生如梦，鼹鼹鼹。\n%\n人生如梦\n");
    TrainOptions o = tiny_options(dir / "tuned");
    o.corpus = {dir / "new.txt"};
    o.from = dir / "base";
    o.steps = 0;
    o.val_fraction = 0.0;
    o.block = 2;
    o.layers = 9;  // ignored: the base model's sizes are kept
    EXPECT_THROW(train_model(o), std::runtime_error);  // too few tokens for a held-out slice
    o.val_fraction = 0.3;
    const TrainResult tuned = train_model(o);
    const BertTokenizer old_vocab(dir / "base/vocab.txt");
    const BertTokenizer new_vocab(dir / "tuned/vocab.txt");
    std::map<std::string, at::Tensor> before(base.weights.begin(), base.weights.end());
    for (const auto& [name, tensor] : tuned.weights) {
        if (name != "wte.weight") {
            EXPECT_TRUE(at::equal(tensor, before.at(name))) << name;
            continue;
        }
        for (const auto& [token, id] : new_vocab.vocab) {
            const auto old = old_vocab.vocab.find(token);
            if (old != old_vocab.vocab.end()) { EXPECT_TRUE(at::equal(tensor[id], before.at(name)[old->second])) << token; }
        }
        EXPECT_FALSE(old_vocab.has_token("鼹"));
        EXPECT_TRUE(new_vocab.has_token("鼹"));
    }
}

TEST(Train, BlockFollowsASmallContextAndAHeldOutCorpusIsUsed) {
    TempDir dir;
    TrainOptions o = tiny_options(dir / "m");
    o.block = 0;  // not given: follows the context of 12
    o.context = 12;
    o.steps = 3;
    // Separate held-out text, used for validation; the README has to name the file.
    o.val_corpus = {dir.write("held_out.txt", "人生如梦，一尊还酹江月。\n%\n大江东去，浪淘尽，千古风流人物。\n")};
    const TrainResult r = train_model(o);
    EXPECT_GT(r.val_loss, 0.0);
    const std::string readme = testing::read_file(dir / "m/README.md");
    // Three steps of four sequences, each 12 tokens long: the 12 shows that a block of 0 took its
    // length from the context.
    EXPECT_NE(readme.find("3 of 4 x 12 tokens"), std::string::npos) << readme;
    EXPECT_NE(readme.find("held_out.txt"), std::string::npos) << readme;

    o.block = 13;  // given and larger than the context
    try {
        train_model(o);
        ADD_FAILURE() << "a block beyond the context was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--block (13) must not exceed the context size (12)"), std::string::npos);
    }
}

TEST(Train, ReplacesTheTargetOnlyWhenTheNewModelIsWhole) {
    TempDir dir;
    TrainOptions o = tiny_options(dir / "m/");  // a trailing slash, as a user may type it
    o.steps = 2;
    train_model(o);
    // Kept as a fingerprint of the first model, to tell later whether the target was replaced.
    const std::string first = testing::read_file(dir / "m/vocab.txt");

    // A run that fails after it began writing (a block beyond the context)
    // leaves the existing model as it was, and nothing beside it.
    o.block = 1000;
    EXPECT_THROW(train_model(o), std::runtime_error);
    EXPECT_EQ(testing::read_file(dir / "m/vocab.txt"), first);
    EXPECT_NO_THROW(load_checkpoint(dir / "m"));
    // The work directory's name is formed beside the target, so the trailing slash must not turn
    // it into a path inside "m".
    EXPECT_FALSE(std::filesystem::exists(dir / "m.partial"));

    // Continuing the model in place replaces it whole, with nothing left beside it.
    o.corpus = {dir.write("more.txt", "人生如梦，一尊还酹江月。\n%\n大江东去，浪淘尽，千古风流人物。\n%\n人生\n")};
    // Source and target are the same directory here, so the base has to be read before it is
    // replaced.
    o.from = dir / "m";
    o.val_fraction = 0.3;
    o.block = 4;
    train_model(o);
    // The vocabulary is built from the new corpus, so a changed file proves that the replacement
    // took place.
    EXPECT_NE(testing::read_file(dir / "m/vocab.txt"), first);
    EXPECT_NO_THROW(load_checkpoint(dir / "m"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.partial"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.old"));
}

// Every file below `root` with its bytes (directories as "/"), to show that
// nothing was touched.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(e.path(), root).string();
        out[name] = e.is_directory() ? "/" : testing::read_file(e.path().string());
    }
    return out;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The targets --out may name. Each case builds its scene in a scratch
// directory (holding the corpus as corpus.txt, and a user's backup m.old
// and m.partial beside the target m) and gives --out; a refused target leaves
// every byte of the scene as it was, an accepted one ends up holding the new
// model and nothing else, with everything beside it as it was.
struct TargetCase {
    const char* name;
    std::function<std::string(TempDir&)> make;  // returns --out
    const char* refusal;                        // empty: the model is written
};

TEST(TrainTarget, ReplacesOnlyWhatItWroteAndNeverWhatLiesBeside) {
    const auto trained_model = [](TempDir& d, const std::string& where) {
        TrainOptions o = tiny_options(d / where);
        o.steps = 1;
        o.seed = 99;
        train_model(o);
    };
    const std::vector<TargetCase> cases = {
        {"a new path", [](TempDir& d) { return d / "m"; }, ""},
        {"a new path two levels down", [](TempDir& d) { return d / "models/m"; }, ""},
        {"an empty directory", [](TempDir& d) {
             std::filesystem::create_directory(d / "m");
             return d / "m/";
         }, ""},
        {"a model it wrote", [&](TempDir& d) {
             trained_model(d, "m");
             return d / "m";
         }, ""},
        {"a directory of the user's files with the corpus", [](TempDir& d) {
             d.write("m/chapter1.txt", "第一章");
             std::filesystem::copy_file(d / "corpus.txt", d / "m/corpus.txt");
             return d / "m";
         }, "holds files that plumaris-train did not put there (chapter1.txt, corpus.txt)"},
        {"a model it wrote, with the corpus put in it", [&](TempDir& d) {
             trained_model(d, "m");
             std::filesystem::copy_file(d / "corpus.txt", d / "m/corpus.txt");
             return d / "m";
         }, "holds files that plumaris-train did not put there (corpus.txt)"},
        {"a model of someone else's", [](TempDir& d) {
             std::filesystem::copy(fixture("models/tiny"), d / "m");
             return d / "m";
         }, "holds files that plumaris-train did not put there (config.json, model.safetensors, vocab.txt)"},
        {"a README.md of the user's", [](TempDir& d) {
             d.write("m/README.md", "# My notes\n");
             return d / "m";
         }, "holds files that plumaris-train did not put there (README.md)"},
        {"the working directory holding the corpus", [](TempDir& d) {
             EXPECT_EQ(::chdir(d.path().c_str()), 0);
             return std::string(".");
         }, "did not put there (corpus.txt, m.old, m.partial)"},
        {"a file", [](TempDir& d) { return d.write("m", "notes"); }, "is a file, not a model directory"},
    };
    const auto cwd = std::filesystem::current_path();
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::filesystem::copy_file(fixture("corpus/fortunes_head.txt"), d / "corpus.txt");
        d.write("m.old/model.safetensors", "the user's backup");
        d.write("m.partial", "the user's notes");
        TrainOptions o = tiny_options(c.make(d));
        o.corpus = {d / "corpus.txt"};
        o.steps = 2;
        const auto before = snapshot(d.path());
        if (*c.refusal != '\0') {
            try {
                train_model(o);
                ADD_FAILURE() << "trained into " << o.out;
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            EXPECT_EQ(snapshot(d.path()), before);
            std::filesystem::current_path(cwd);
            continue;
        }
        const TrainResult r = train_model(o);
        const std::string target = std::filesystem::path(o.out).lexically_normal().string();
        EXPECT_EQ(names_in(target), (std::set<std::string>{"README.md", "config.json", "model.safetensors", "vocab.txt"}));
        const Checkpoint written = load_checkpoint(target);
        for (const auto& [name, tensor] : r.weights) EXPECT_TRUE(at::equal(written.tensors.at(name), tensor)) << name;
        // Beside the target: what was there, byte for byte, and no staging left.
        const auto beside = [](std::map<std::string, std::string> files) {
            for (auto it = files.begin(); it != files.end();) {
                const bool model = it->first == "m" || it->first.rfind("m/", 0) == 0 || it->first.rfind("models", 0) == 0;
                it = model ? files.erase(it) : std::next(it);
            }
            return files;
        };
        EXPECT_EQ(beside(snapshot(d.path())), beside(before));
    }
}

// Ctrl-C (the stop flag) ends training before its next step and leaves
// nothing behind: no target, no staging directory beside it.
TEST(TrainTarget, AStoppedRunLeavesNothing) {
    TempDir d;
    std::atomic<bool> stop{true};
    TrainOptions o = tiny_options(d / "m");
    o.stop = &stop;
    try {
        train_model(o);
        ADD_FAILURE() << "not stopped";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Stopped at step 1 of 40: nothing was written to " + (d / "m")),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(names_in(d.path()).empty());
}

// A byte-level BPE model of the tiny vocabulary (tests/fixtures/bpe_tiny,
// with "Ċ", the line break, added so that documents may span lines) and
// random weights: what a model pulled from the hub looks like to --from.
std::string bpe_model(TempDir& dir) {
    const std::string base = dir / "bpe";
    dir.write("bpe/merges.txt", testing::read_file(fixture("bpe_tiny/merges.txt")));
    dir.write("bpe/vocab.json",
              R"({"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, "Ġ": 5, "ab": 6, "bc": 7, "abc": 8, "Ġa": 9, "Ġab": 10,)"
              R"( "cd": 11, "<|endoftext|>": 12, "Ċ": 13})");
    GPT2Config c;
    c.n_embd = 16;
    c.n_layer = 1;
    c.n_head = 2;
    c.n_inner = 64;
    c.n_ctx = c.n_positions = 16;
    c.vocab_size = 14;
    write_gpt2_config(base + "/config.json", c);
    at::manual_seed(3);
    std::vector<std::pair<std::string, at::Tensor>> weights;
    for (const auto& [name, shape] : gpt2_tensor_shapes(c)) weights.emplace_back(name, at::randn(shape) * 0.1);
    save_safetensors(base + "/model.safetensors", weights, DType::F32);
    return base;
}

TEST(TrainFrom, AByteLevelModelKeepsItsTokenizerAndItsIds) {
    TempDir dir;
    const std::string base = bpe_model(dir);
    // Four documents; the last spans two lines. By the merges' ranks " ab"
    // is "Ġ" "ab" (a b ranks before Ġ a), " abc" is "Ġa" "bc" and "abcd"
    // "abc" "d" (b c ranks first).
    const std::string corpus = dir.write("corpus.txt", "ab abc\n%\ncd ab\n%\nabcd\n%\nab\ncd\n");
    const std::vector<int64_t> expected = {12, 6, 9, 7, 12, 11, 5, 6, 12, 8, 3, 12, 6, 13, 11};
    TrainOptions o = tiny_options(dir / "tuned");
    o.corpus = {corpus};
    o.val_corpus = {corpus};
    o.from = base;
    o.block = 4;
    o.steps = 0;
    o.layers = 9;  // ignored: the base model's sizes are kept
    o.sample_prompt = "";

    const TrainResult copied = train_model(o);
    const auto tokenizer = load_tokenizer(dir / "tuned");
    EXPECT_EQ(tokenizer->kind(), TokenizerKind::ByteLevelBpe);
    EXPECT_EQ(encode(read_corpus({corpus}), *tokenizer), expected);
    EXPECT_EQ(copied.tokens, static_cast<int64_t>(expected.size()));  // what training read
    EXPECT_EQ(names_in(dir / "tuned"),
              (std::set<std::string>{"README.md", "config.json", "merges.txt", "model.safetensors", "vocab.json"}));
    for (const char* file : {"vocab.json", "merges.txt"}) {
        EXPECT_EQ(testing::read_file(dir / "tuned/" + file), testing::read_file(base + "/" + file)) << file;
    }
    // Every weight is the base model's, the embedding rows included: the ids did not change.
    const Checkpoint before = load_checkpoint(base);
    EXPECT_EQ(load_checkpoint(dir / "tuned").config.n_layer, 1);
    for (const auto& [name, tensor] : copied.weights) EXPECT_TRUE(at::equal(tensor, before.tensors.at(name))) << name;
    const std::string readme = testing::read_file(dir / "tuned/README.md");
    EXPECT_NE(readme.find("Tokenizer: byte-level BPE"), std::string::npos) << readme;
    EXPECT_NE(readme.find("from a document's start"), std::string::npos) << readme;

    // Training replaces the model it wrote, tokenizer files and all, and
    // evaluation reads it with the same tokenizer: every id after the first
    // predicted, none unknown.
    o.steps = 6;
    const TrainResult tuned = train_model(o);
    EXPECT_TRUE(std::isfinite(tuned.val_loss));
    EXPECT_FALSE(at::equal(tuned.weights.front().second, copied.weights.front().second));
    const Evaluation e = evaluate_model(dir / "tuned", {corpus});
    EXPECT_EQ(e.tokens, static_cast<int64_t>(expected.size()) - 1);
    EXPECT_EQ(e.unknown, 0);
    EXPECT_FALSE(e.has_unknown);
}

// A run stopped after its fifth step and resumed from its checkpoint ends
// with the very weights of a run that was never stopped; checkpoints that do
// not fit the run are refused before anything is trained.
TEST(TrainCheckpoint, ResumingContinuesFromTheCheckpointsStep) {
    TempDir dir;
    TrainOptions o = tiny_options(dir / "whole");
    o.steps = 10;
    o.eval_every = 5;
    const TrainResult whole = train_model(o);

    std::atomic<bool> stop{false};
    o.out = dir / "m";
    o.checkpoint = dir / "run.ckpt";
    o.stop = &stop;
    std::vector<int64_t> steps_taken;
    o.after_step = [&](int64_t step) {
        steps_taken.push_back(step);
        if (step == 5) stop = true;
    };
    try {
        train_model(o);
        ADD_FAILURE() << "not stopped";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Stopped at step 6 of 10: nothing was written to " + (dir / "m") +
                                             "; the checkpoint " + o.checkpoint + " holds step 5"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "m"));
    ASSERT_TRUE(std::filesystem::is_regular_file(o.checkpoint));

    const std::string saved = testing::read_file(o.checkpoint);
    struct Refusal {
        const char* name;
        std::function<void(TrainOptions&)> change;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {"not resuming", [](TrainOptions& r) { r.resume = false; }, "exists: add --resume to continue from it"},
        {"no such file", [&](TrainOptions& r) { r.checkpoint = dir / "none.ckpt"; }, "There is no checkpoint"},
        {"another batch", [](TrainOptions& r) { r.batch = 2; }, "its --batch is 4, this run's 2"},
        {"another held-out share", [](TrainOptions& r) { r.val_fraction = 0.2; }, "it was trained on other text"},
        {"inside the model", [&](TrainOptions& r) { r.checkpoint = dir / "m/run.ckpt"; }, "lies inside the model directory"},
        {"not a checkpoint", [&](TrainOptions& r) { r.checkpoint = dir.write("notes.txt", "my notes"); },
         "is not a checkpoint plumaris-train wrote"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        TrainOptions r = o;
        r.resume = true;
        stop = false;
        c.change(r);
        try {
            train_model(r);
            ADD_FAILURE() << "trained";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(testing::read_file(o.checkpoint), saved);
        EXPECT_FALSE(std::filesystem::exists(dir / "m"));
    }

    stop = false;
    steps_taken.clear();
    o.resume = true;
    const TrainResult resumed = train_model(o);
    EXPECT_EQ(resumed.first_step, 6);
    EXPECT_EQ(steps_taken, (std::vector<int64_t>{6, 7, 8, 9, 10}));
    EXPECT_DOUBLE_EQ(resumed.first_loss, whole.first_loss);
    EXPECT_DOUBLE_EQ(resumed.train_loss, whole.train_loss);
    ASSERT_EQ(resumed.weights.size(), whole.weights.size());
    for (std::size_t i = 0; i < whole.weights.size(); ++i) {
        EXPECT_TRUE(at::equal(resumed.weights[i].second, whole.weights[i].second)) << whole.weights[i].first;
    }
    EXPECT_NE(testing::read_file(dir / "m/README.md").find("after step 5"), std::string::npos);
}

TEST(Evaluate, PredictsEveryTokenAfterTheFirstOnceAcrossWindows) {
    TempDir dir;
    TrainOptions o = tiny_options(dir / "m");
    o.context = 16;
    o.block = 16;
    o.steps = 60;
    const TrainResult r = train_model(o);
    const BertTokenizer tokenizer(dir / "m/vocab.txt");
    const auto ids = encode(read_corpus(o.corpus), tokenizer);
    ASSERT_GT(ids.size(), 100u);  // many windows of 16

    const Evaluation e = evaluate_model(dir / "m", o.corpus);
    EXPECT_EQ(e.tokens, static_cast<int64_t>(ids.size()) - 1);
    EXPECT_EQ(e.unknown, 0);
    EXPECT_TRUE(e.has_unknown);
    EXPECT_LT(e.loss, std::log(static_cast<double>(tokenizer.vocab_size())) - 0.5);  // better than uniform
    EXPECT_NEAR(e.loss, r.train_loss, 0.6);

    // Characters the vocabulary lacks are counted as unknown targets.
    ASSERT_TRUE(tokenizer.has_token("人") && tokenizer.has_token("的") && !tokenizer.has_token("鼹"));
    const std::string strange = dir.write("strange.txt", "鼹鼹鼹人的\n");
    const Evaluation u = evaluate_model(dir / "m", {strange});
    EXPECT_EQ(u.unknown, 3);
    EXPECT_EQ(u.tokens, 5);  // [CLS] then five characters
}

// Separators and blank lines alone make an empty corpus. "好" takes bytes 0 to 2, so the stray FF
// is at offset 3. Each message must also name the file, as a corpus can consist of several.
TEST(Corpus, BadCorporaFailClearly) {
    TempDir dir;
    const std::string empty = dir.write("empty.txt", "\n%\n\n");
    const std::string binary = dir.write("bad.txt", "好\xff\n");
    for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
             {dir / "missing.txt", "Cannot read"}, {empty, "is empty"}, {binary, "not valid UTF-8 (byte offset 3)"}}) {
        try {
            read_corpus({file});
            ADD_FAILURE() << file << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

// A "%" line and a run of blank lines both end a document, and several blank lines in a row make
// no empty one. The terminal colour codes around "二" are removed.
TEST(Corpus, DocumentsLinesAndColourCodes) {
    TempDir dir;
    const auto file = dir.write("c.txt", "一\n\x1b[33m二\x1b[m\n%\n三\n\n\n四\n");
    const Corpus corpus = read_corpus({file});
    ASSERT_EQ(corpus.documents.size(), 3u);
    EXPECT_EQ(corpus.documents[0], (std::vector<std::string>{"一", "二"}));
    EXPECT_EQ(corpus.documents[2], (std::vector<std::string>{"四"}));
    const auto vocab = build_vocab(corpus, 1);
    // One token per line, so a token's position in the list becomes its id when the tokenizer
    // loads the file.
    dir.write("vocab.txt", [&] {
        std::string s;
        for (const auto& t : vocab) s += t + "\n";
        return s;
    }());
    const BertTokenizer tokenizer(dir / "vocab.txt");
    const auto ids = encode(corpus, tokenizer);
    // [CLS] opens each document and [SEP] stands between its lines, with none after the last line.
    EXPECT_EQ(tokenizer.convert_ids_to_tokens(ids),
              (std::vector<std::string>{"[CLS]", "一", "[SEP]", "二", "[CLS]", "三", "[CLS]", "四"}));
}

}  // namespace
}  // namespace plumaris::train
