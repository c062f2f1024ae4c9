#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "fixtures.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "model_error.h"
#include "tokenizer.h"
#include "tokenizer_error.h"

namespace plumaris {
namespace {
namespace fs = std::filesystem;
using testing::fixture;
using testing::TempDir;

struct LoadCase {
    const char* name;
    bool vocabulary, weights;  // whether the directory keeps each of the tiny model's files
    const char* message;       // empty: it loads
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ModelDirectory : public ::testing::TestWithParam<LoadCase> {};

// The tokenizer is read beside the weights, and a directory that fails both
// ways gets the tokenizer's message, as when it was read first; a sound
// directory gives both, each read from its own file.
TEST_P(ModelDirectory, LoadsBothOrSaysTheTokenizersFaultFirst) {
    const LoadCase c = GetParam();
    TempDir dir;
    fs::copy(fixture("models/tiny"), dir.path(), fs::copy_options::recursive);
    if (!c.vocabulary) fs::remove(dir / "vocab.txt");
    if (!c.weights) fs::remove(dir / "model.safetensors");
    if (std::string(c.message).empty()) {
        const RunResources loaded = load_model_directory(dir.path());
        ASSERT_TRUE(loaded.model && loaded.tokenizer);
        EXPECT_EQ(loaded.tokenizer->source(), "'" + dir / "vocab.txt" + "'");
        EXPECT_EQ(loaded.model->weights_file(), dir / "model.safetensors");
        return;
    }
    try {
        load_model_directory(dir.path());
        ADD_FAILURE() << "it loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_EQ(dynamic_cast<const TokenizerError*>(&e) != nullptr, !c.vocabulary) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDirectory,
    ::testing::Values(LoadCase{"sound", true, true, ""},
                      LoadCase{"no_vocabulary", false, true, "Can't find a vocabulary file"},
                      LoadCase{"no_vocabulary_nor_weights", false, false, "Can't find a vocabulary file"},
                      LoadCase{"no_weights", true, false, "holds no weights"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plumaris
