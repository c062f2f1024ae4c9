/*
 * Packs a training run into one torch archive and unpacks it again. Saving gathers the scalars,
 * then the model and the optimizer as nested archives, and puts the finished file in place in a
 * last step. Loading goes from cheap to costly: the format mark, the scalars, the comparison with
 * the current run, and only then the weights and moments, so a checkpoint of another run is
 * refused before the model or optimizer is touched. The key strings are the contract between the
 * two halves and must change together.
 */
#include "training_state.h"

#include <torch/serialize/input-archive.h>
#include <torch/serialize/output-archive.h>

#include <stdexcept>

#include "replacing_file.h"

namespace plumaris::train {
namespace {

// Loading accepts only an exact match of this version, so raising it makes every checkpoint
// written before unreadable.
constexpr const char* kFormatKey = "plumaris_train_checkpoint";
constexpr int64_t kFormatVersion = 1;

// A missing key or a value of another kind throws here; load_training_state catches that and adds
// the path.
int64_t read_int(torch::serialize::InputArchive& archive, const char* key) {
    c10::IValue value;
    archive.read(key, value);
    return value.toInt();
}

double read_double(torch::serialize::InputArchive& archive, const char* key) {
    c10::IValue value;
    archive.read(key, value);
    return value.toDouble();
}

std::string read_string(torch::serialize::InputArchive& archive, const char* key) {
    c10::IValue value;
    archive.read(key, value);
    return value.toStringRef();
}

void check_same_run(const std::string& path, const RunIdentity& saved, const RunIdentity& now) {
    // Throws at once, so only the first difference is reported: a saved batch of 16 against 32 now
    // reads "its --batch is 16, this run's 32".
    const auto differs = [&](const char* what, int64_t was, int64_t is) {
        throw std::runtime_error("The checkpoint '" + path + "' belongs to another run: its " + what + " is " +
                                 std::to_string(was) + ", this run's " + std::to_string(is) +
                                 "; resume with the options and corpus that wrote it, or name another file");
    };
    if (saved.batch != now.batch) differs("--batch", saved.batch, now.batch);
    if (saved.block != now.block) differs("--block", saved.block, now.block);
    if (saved.vocab_size != now.vocab_size) differs("vocabulary size", saved.vocab_size, now.vocab_size);
    // Checked apart from the numbers above, since printing two hashes would tell the user nothing.
    if (saved.data_hash != now.data_hash) {
        throw std::runtime_error("The checkpoint '" + path +
                                 "' belongs to another run: it was trained on other text (another corpus, held-out "
                                 "share or tokenizer); resume with the corpus that wrote it, or name another file");
    }
}

}  // namespace

// The bytes are taken in memory order and the product wraps modulo 2^64. Changing the id type or
// the constants changes every hash, and existing checkpoints would then be refused as trained on
// other text.
uint64_t training_data_hash(const std::vector<int64_t>& ids) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(ids.data());
    for (std::size_t i = 0; i < ids.size() * sizeof(int64_t); ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void save_training_state(const std::string& path, const TrainingState& state, const torch::nn::Module& model,
                         const torch::optim::Optimizer& optimizer) {
    torch::serialize::OutputArchive archive;
    archive.write(kFormatKey, c10::IValue(kFormatVersion));
    archive.write("step", c10::IValue(state.step));
    archive.write("rng", c10::IValue(state.rng));
    archive.write("smoothed", c10::IValue(state.smoothed));
    archive.write("first_loss", c10::IValue(state.first_loss));
    archive.write("batch", c10::IValue(state.identity.batch));
    archive.write("block", c10::IValue(state.identity.block));
    archive.write("vocab_size", c10::IValue(state.identity.vocab_size));
    // An IValue integer is signed, so the hash is stored by its bits and cast back on loading.
    // With no ids it is 0xcbf29ce484222325, whose top bit is set: it is stored as a negative
    // number and returns unchanged.
    archive.write("data_hash", c10::IValue(static_cast<int64_t>(state.identity.data_hash)));
    // Archives of their own keep parameter names from colliding with keys such as "step".
    torch::serialize::OutputArchive weights, moments;
    model.save(weights);
    optimizer.save(moments);
    archive.write("model", weights);
    archive.write("optimizer", moments);

    ReplacingFile file(path);
    try {
        archive.save_to(file.temporary());
    } catch (const c10::Error& e) {
        throw std::runtime_error("Cannot write the checkpoint '" + path + "': " + e.what_without_backtrace() +
                                 "; the old file, if any, is unchanged");
    }
    // Reached only when save_to has not thrown, so a failed write never replaces the previous
    // checkpoint.
    file.commit();
}

TrainingState load_training_state(const std::string& path, const RunIdentity& identity, torch::nn::Module& model,
                                  torch::optim::Optimizer& optimizer) {
    TrainingState state;
    torch::serialize::InputArchive archive;
    try {
        archive.load_from(path);
        c10::IValue format;
        // try_read reports an absent key by returning false, and isInt guards toInt, so a foreign
        // archive gets this message, to which the handler below adds the path.
        if (!archive.try_read(kFormatKey, format) || !format.isInt() || format.toInt() != kFormatVersion) {
            throw std::runtime_error("it holds no plumaris-train checkpoint of this version");
        }
        state.step = read_int(archive, "step");
        state.rng = read_string(archive, "rng");
        state.smoothed = read_double(archive, "smoothed");
        state.first_loss = read_double(archive, "first_loss");
        state.identity.batch = read_int(archive, "batch");
        state.identity.block = read_int(archive, "block");
        state.identity.vocab_size = read_int(archive, "vocab_size");
        state.identity.data_hash = static_cast<uint64_t>(read_int(archive, "data_hash"));
    } catch (const c10::Error& e) {
        throw std::runtime_error("Cannot resume from '" + path + "': it is not a checkpoint plumaris-train wrote (" +
                                 e.what_without_backtrace() + ")");
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot resume from '" + path + "': " + e.what());
    }
    // Stands outside the try blocks because its messages already name the path.
    check_same_run(path, state.identity, identity);
    try {
        torch::serialize::InputArchive weights, moments;
        archive.read("model", weights);
        archive.read("optimizer", moments);
        // Overwrites the caller's objects in place, model first: after a throw from this block
        // they must not be trained on.
        model.load(weights);
        optimizer.load(moments);
    } catch (const c10::Error& e) {
        throw std::runtime_error("Cannot resume from '" + path + "': its weights do not fit this model (" +
                                 e.what_without_backtrace() + ")");
    }
    return state;
}

}  // namespace plumaris::train
