#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "checkpoint.h"
#include "fixtures.h"
#include "forward_pass.h"
#include "gpt2_config.h"
#include "gpt2_model.h"
#include "huge_page_memory.h"
#include "language_model.h"
#include "mapped_file.h"
#include "model_error.h"
#include "q8_layout.h"
#include "quantize.h"
#include "stored_matrix.h"
#include "safetensors.h"
#include "safetensors_writer.h"
#include "tensor_dtype.h"
#include "tokenization_bert.h"
#include "tokenizer_log.h"
#include "torch_pickle.h"
#include "weight_arena.h"

namespace plumaris {
namespace {
namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::TempDir;

const nlohmann::json& golden() {
    static const nlohmann::json j = nlohmann::json::parse(read_file(fixture("models/golden_logits.json")));
    return j;
}

at::Tensor ids_of(const nlohmann::json& seq) {
    return at::tensor(seq["ids"].get<std::vector<int64_t>>(), at::kLong).view({1, -1});
}

at::Tensor expected_of(const nlohmann::json& seq, const char* key) {
    const auto rows = seq[key].get<std::vector<std::vector<double>>>();
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return at::tensor(flat).view({1, static_cast<int64_t>(rows.size()), -1});
}

struct FormatCase {
    const char* dir;
    const char* golden_key;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.dir; }

class ModelFormats : public ::testing::TestWithParam<FormatCase> {};

// Every stored form of the same weights gives the independent float64
// reference's logits.
TEST_P(ModelFormats, MatchesReferenceLogits) {
    const auto model = load_language_model(fixture(std::string("models/") + GetParam().dir), "cpu");
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor logits = model->forward(ids_of(seq));
        const at::Tensor expected = expected_of(seq, GetParam().golden_key);
        ASSERT_EQ(logits.sizes(), expected.sizes());
        EXPECT_LT((logits - expected).abs().max().item<float>(), 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ModelFormats,
                         ::testing::Values(FormatCase{"tiny", "logits"}, FormatCase{"tiny_noprefix_lmhead", "logits"},
                                           FormatCase{"tiny_npositions", "logits"}, FormatCase{"tiny_f16", "logits_f16"},
                                           FormatCase{"tiny_bf16", "logits_bf16"}, FormatCase{"tiny_zip", "logits"},
                                           FormatCase{"tiny_zip_deflated", "logits"},
                                           FormatCase{"tiny_legacy", "logits"}));

// A safetensors file with no padding after its header (the hub's GPT-2 is
// one) has no tensor aligned to its elements: each is copied, outside the
// mapping, and the model loads to the same logits as from the aligned file.
TEST(UnalignedSafetensors, LoadsToTheSameLogits) {
    TempDir dir;
    for (const auto& f : fs::directory_iterator(fixture("models/tiny"))) {
        fs::copy_file(f.path(), fs::path(dir.path()) / f.path().filename());
    }
    const std::string weights = dir / "model.safetensors";
    std::string bytes = read_file(weights);
    uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = (header << 8) | static_cast<uint8_t>(bytes[i]);
    bytes.insert(8 + header, " ");  // one more byte of header: every tensor one byte later
    ++header;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header >> (8 * i)) & 0xFF);
    std::ofstream(weights, std::ios::binary | std::ios::trunc) << bytes;

    const Checkpoint shifted = load_checkpoint(dir.path());
    for (const auto& [name, tensor] : shifted.tensors) {
        if (tensor.numel() == 0) continue;
        const auto* p = static_cast<const uint8_t*>(tensor.data_ptr());
        EXPECT_FALSE(p >= shifted.mapping->data() && p < shifted.mapping->data() + shifted.mapping->size()) << name;
    }
    const auto model = GPT2LMHeadModel::from_pretrained(dir.path());
    const auto aligned = GPT2LMHeadModel::from_pretrained(fixture("models/tiny"));
    for (const auto& seq : golden()["sequences"]) {
        EXPECT_TRUE(model->forward(ids_of(seq)).equal(aligned->forward(ids_of(seq))));
    }
}

// The single-token step (raw buffers, weights in their stored precision)
// gives the reference logits position by position, and the tensor library's
// forward over the same cache within float rounding.
TEST_P(ModelFormats, SingleTokenStepsMatchReferenceLogits) {
    const auto model = load_language_model(fixture(std::string("models/") + GetParam().dir), "cpu");
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor ids = ids_of(seq);
        const at::Tensor expected = expected_of(seq, GetParam().golden_key);
        KVCache cache = model->new_cache();
        model->forward(ids.narrow(1, 0, 1), &cache);
        KVCache reference = model->new_cache();
        model->forward(ids.narrow(1, 0, 1), &reference);
        for (int64_t i = 1; i < ids.size(1); ++i) {
            const at::Tensor step = model->forward(ids.narrow(1, i, 1), &cache, true);
            EXPECT_LT((step - expected.narrow(1, i, 1)).abs().max().item<float>(), 1e-4) << "position " << i;
            model->set_single_token_kernels(false);
            const at::Tensor library = model->forward(ids.narrow(1, i, 1), &reference, true);
            model->set_single_token_kernels(true);
            EXPECT_LT((step - library).abs().max().item<float>(), 1e-5) << "position " << i;
        }
    }
}

// A forward taken a piece at a time, another sequence stepped between the
// pieces, gives the whole forward's logits and cache bit for bit, and the
// reference's logits: from an empty cache, continuing one, and for the
// single position a cache continues with (one piece, the step's own).
TEST_P(ModelFormats, AForwardInPiecesIsTheWholeForward) {
    const auto model = load_language_model(fixture(std::string("models/") + GetParam().dir), "cpu");
    const int64_t layers = model->config().n_layer;
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor ids = ids_of(seq);
        const at::Tensor expected = expected_of(seq, GetParam().golden_key);
        const int64_t L = ids.size(1);
        for (const int64_t past : {int64_t{0}, int64_t{2}, L - 1}) {
            if (past >= L) continue;
            KVCache whole = model->new_cache();
            KVCache pieces = model->new_cache();
            if (past > 0) {
                model->forward(ids.narrow(1, 0, past), &whole);
                model->forward(ids.narrow(1, 0, past), &pieces);
            }
            const at::Tensor rest = ids.narrow(1, past, L - past);
            const at::Tensor full = model->forward(rest, &whole);
            KVCache other = model->new_cache();
            model->forward(ids.narrow(1, 0, 1), &other);
            ForwardPass pass(*model, rest, &pieces, false);
            EXPECT_EQ(pass.pieces(), rest.size(1) == 1 ? 1 : ForwardPass::kPiecesPerBlock * layers) << "past " << past;
            while (!pass.done()) {
                EXPECT_THROW(pass.logits(), ModelError);
                pass.advance();
                if (other.length < model->n_ctx()) model->forward_step({3}, {&other});
            }
            const std::string where = "sequence of " + std::to_string(L) + ", past " + std::to_string(past);
            EXPECT_TRUE(at::equal(pass.logits(), full)) << where;
            EXPECT_LT((pass.logits() - expected.narrow(1, past, L - past)).abs().max().item<float>(), 1e-4) << where;
            ASSERT_EQ(pieces.length, L) << where;
            for (std::size_t l = 0; l < pieces.key.size(); ++l) {
                EXPECT_TRUE(at::equal(pieces.key[l].narrow(1, 0, L), whole.key[l].narrow(1, 0, L))) << where;
                EXPECT_TRUE(at::equal(pieces.value[l].narrow(1, 0, L), whole.value[l].narrow(1, 0, L))) << where;
            }
        }
    }
}

// Passes of several sequences run together (ForwardPass::advance_together:
// each product shared, the weights read once for all of them) give each
// pass the logits and cache of its forward alone, bit for bit: sequences of
// other lengths, from an empty cache and continuing one, the last
// position's logits or every position's, in every stored precision.
struct TogetherCase {
    const char* name;
    const char* precision;  // "f32", "f16", "q8_0"
};
class PassesTogether : public ::testing::TestWithParam<TogetherCase> {};

// The demo model: 4 blocks of 256, a context of 256 positions.
const std::string& demo_model() {
    static const std::string dir = fixture("../../assets/models/model");
    return dir;
}

// `n` ids of the demo vocabulary from `first` on.
at::Tensor demo_ids(int64_t n, int64_t first) { return at::arange(first, first + n * 7, 7, at::kLong).view({1, -1}); }

TEST_P(PassesTogether, EachPassIsItsForwardAlone) {
    TempDir dir;
    std::string model_dir = demo_model();  // stored in float16
    if (std::string(GetParam().precision) == "f32") {
        // The same weights widened to float32.
        model_dir = dir / "f32";
        fs::create_directory(model_dir);
        std::vector<std::pair<std::string, at::Tensor>> tensors;
        for (const auto& [name, tensor] : load_checkpoint(demo_model()).tensors) {
            tensors.emplace_back(name, tensor.to(at::kFloat).contiguous());
        }
        save_safetensors(model_dir + "/model.safetensors", tensors, std::map<std::string, std::string>{});
        for (const char* file : {"config.json", "vocab.txt"}) fs::copy_file(demo_model() + "/" + file, model_dir + "/" + file);
    } else if (std::string(GetParam().precision) == "q8_0") {
        model_dir = dir / "q8";
        quantize_q8_0(demo_model(), model_dir);
    }
    const auto model = load_language_model(model_dir, "cpu");
    ASSERT_EQ(model->stored_dtype(), std::string(GetParam().precision) == "q8_0" ? "q8_0" : dtype_name(
        std::string(GetParam().precision) == "f32" ? DType::F32 : DType::F16));
    struct Sequence {
        at::Tensor ids;
        int64_t past;  // positions already in the cache
        bool last_only;
    };
    const std::vector<Sequence> sequences = {
        {demo_ids(9, 100), 0, true},  {demo_ids(12, 300), 1, false}, {demo_ids(8, 500), 5, true},
        {demo_ids(2, 700), 0, false}, {demo_ids(StoredMatrix::kFewPositions, 900), 0, true},
        {demo_ids(StoredMatrix::kFewPositions + 4, 1100), 4, false}};
    std::vector<KVCache> alone(sequences.size()), together(sequences.size());
    std::vector<at::Tensor> expected(sequences.size());
    std::vector<std::unique_ptr<ForwardPass>> passes;
    std::vector<ForwardPass*> all;
    for (std::size_t k = 0; k < sequences.size(); ++k) {
        const Sequence& s = sequences[k];
        alone[k] = model->new_cache();
        together[k] = model->new_cache();
        if (s.past > 0) {
            model->forward(s.ids.narrow(1, 0, s.past), &alone[k]);
            model->forward(s.ids.narrow(1, 0, s.past), &together[k]);
        }
        const at::Tensor rest = s.ids.narrow(1, s.past, s.ids.size(1) - s.past);
        expected[k] = model->forward(rest, &alone[k], s.last_only);
        passes.push_back(std::make_unique<ForwardPass>(*model, rest, &together[k], s.last_only));
        all.push_back(passes.back().get());
    }
    while (!all[0]->done()) {
        for (ForwardPass* p : all) EXPECT_TRUE(p->shares_products());
        ForwardPass::advance_together(all);
    }
    for (std::size_t k = 0; k < sequences.size(); ++k) {
        const std::string where = "sequence " + std::to_string(k);
        ASSERT_TRUE(all[k]->done()) << where;
        EXPECT_FALSE(all[k]->shares_products()) << where;
        EXPECT_TRUE(at::equal(all[k]->logits(), expected[k])) << where;
        ASSERT_EQ(together[k].length, alone[k].length) << where;
        for (std::size_t l = 0; l < alone[k].key.size(); ++l) {
            EXPECT_TRUE(at::equal(together[k].key[l], alone[k].key[l])) << where << ", layer " << l;
            EXPECT_TRUE(at::equal(together[k].value[l], alone[k].value[l])) << where << ", layer " << l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, PassesTogether,
                         ::testing::Values(TogetherCase{"f32", "f32"}, TogetherCase{"f16", "f16"},
                                           TogetherCase{"q8_0", "q8_0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Passes that cannot share a product are refused, nothing run: at other
// pieces, past the few positions whose rows are each their own, or one
// position continuing a cache (the single-token step's).
TEST(PassesTogether, RefusesPassesThatCannotShare) {
    const auto model = load_language_model(demo_model(), "cpu");
    const at::Tensor ids = demo_ids(9, 100);
    KVCache a = model->new_cache(), b = model->new_cache(), c = model->new_cache();
    ForwardPass first(*model, ids, &a, true), second(*model, ids, &b, true);
    first.advance();
    const auto refused = [](const std::vector<ForwardPass*>& passes, const char* what) {
        std::vector<int> pieces;
        for (const ForwardPass* p : passes) pieces.push_back(p->next_piece());
        EXPECT_THROW(ForwardPass::advance_together(passes), ModelError) << what;
        for (std::size_t k = 0; k < passes.size(); ++k) EXPECT_EQ(passes[k]->next_piece(), pieces[k]) << what;
    };
    refused({&first, &second}, "other pieces");
    const at::Tensor longer = demo_ids(StoredMatrix::kFewPositions + 1, 100);
    ForwardPass wide(*model, longer, &c, true);
    EXPECT_FALSE(wide.shares_products());
    refused({&second, &wide}, "too many positions");
    KVCache d = model->new_cache();
    model->forward(ids, &d);
    ForwardPass single(*model, ids.narrow(1, 0, 1), &d, true);
    EXPECT_FALSE(single.shares_products());
    refused({&second, &single}, "one position after a cache");
}

// A loaded model keeps nothing of its weights file: rewritten in place (as
// a copy over the old file does), the file's pages are gone from any
// mapping, and a tensor still on them would end the process with SIGBUS.
TEST_P(ModelFormats, WeightsFileRewrittenInPlaceAfterLoading) {
    TempDir dir;
    for (const auto& f : fs::directory_iterator(fixture(std::string("models/") + GetParam().dir))) {
        fs::copy_file(f.path(), fs::path(dir.path()) / f.path().filename());
    }
    const auto model = load_language_model(dir.path(), "cpu");
    const std::string weights = weights_file_in(dir.path());
    const auto size = fs::file_size(weights);
    std::ofstream(weights, std::ios::binary | std::ios::trunc).close();  // the same inode, now empty
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor expected = expected_of(seq, GetParam().golden_key);
        EXPECT_LT((model->forward(ids_of(seq)) - expected).abs().max().item<float>(), 1e-4);
        KVCache cache = model->new_cache();
        const at::Tensor ids = ids_of(seq);
        for (int64_t i = 0; i < ids.size(1); ++i) {
            const at::Tensor step = model->forward(ids.narrow(1, i, 1), &cache, i > 0);
            if (i > 0) {
                EXPECT_LT((step - expected.narrow(1, i, 1)).abs().max().item<float>(), 1e-4) << i;
            }
        }
    }
    std::ofstream(weights, std::ios::binary | std::ios::trunc) << std::string(size, '\xff');  // rewritten whole
    const auto& seq = golden()["sequences"][0];
    EXPECT_LT((model->forward(ids_of(seq)) - expected_of(seq, GetParam().golden_key)).abs().max().item<float>(), 1e-4);
}

// q8_0: the quantized copy loads like any model, stays close to the float
// model, and its single-token step matches the batched forward over the
// same (dequantized) weights but for the rounding of its inputs.
TEST(Quantized, LoadsAndStaysCloseToTheFloatModel) {
    TempDir dir;
    const std::string out = dir / "q8";
    quantize_q8_0(fixture("models/tiny"), out);
    const auto model = load_language_model(out, "cpu");
    EXPECT_EQ(model->stored_dtype(), "q8_0");
    const auto float_model = load_language_model(fixture("models/tiny"), "cpu");
    EXPECT_LT(model->weight_bytes_per_token() * 2, float_model->weight_bytes_per_token());
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor ids = ids_of(seq);
        const at::Tensor expected = expected_of(seq, "logits");
        const at::Tensor logits = model->forward(ids);
        // 8 bits per weight of a 16-wide toy: within 3% of the largest logit
        EXPECT_LT((logits - expected).abs().max().item<float>(), 0.03 * expected.abs().max().item<float>());
        EXPECT_GT((logits - expected).abs().max().item<float>(), 0.0);  // it is quantized
        // Its cache holds int8 rows: the step and the tensor library's
        // forward read the same rounded keys and values.
        KVCache cache = model->new_cache(), reference = model->new_cache();
        ASSERT_EQ(cache.key[0].scalar_type(), at::kChar);
        model->forward(ids.narrow(1, 0, 1), &cache);
        model->forward(ids.narrow(1, 0, 1), &reference);
        const float largest = expected.abs().max().item<float>();
        for (int64_t i = 1; i < ids.size(1); ++i) {
            const at::Tensor step = model->forward(ids.narrow(1, i, 1), &cache, true);
            model->set_single_token_kernels(false);
            const at::Tensor library = model->forward(ids.narrow(1, i, 1), &reference, true);
            model->set_single_token_kernels(true);
            // The step rounds x to 16 bits per block of 32 (see dot_rows):
            // some 1e-5 of the largest logit here.
            EXPECT_LT((step - library).abs().max().item<float>(), 1e-4 * largest) << "position " << i;
            // The cache's int8 rounding against the forward without one:
            // up to 4.5e-3 of the largest logit on this 16-wide toy (rows
            // of 8 values), against 1.5e-2 for the 8-bit weights themselves.
            EXPECT_LT((step - logits.narrow(1, i, 1)).abs().max().item<float>(), 1e-2 * largest) << "position " << i;
        }
    }
    EXPECT_THROW(quantize_q8_0(fixture("models/tiny"), out), ModelError);  // exists
    EXPECT_THROW(quantize_q8_0(out, dir / "again"), ModelError);             // quantized already
    EXPECT_FALSE(fs::exists(dir / "again"));
    EXPECT_FALSE(fs::exists(dir / "again.partial"));
    // Beside the target, what the user keeps there stays; no staging is left.
    dir.write("kept.partial/notes.txt", "mine");
    quantize_q8_0(fixture("models/tiny"), dir / "kept/");
    EXPECT_EQ(read_file(dir / "kept.partial/notes.txt"), "mine");
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"q8", "kept", "kept.partial"}));
}

// The quantized copy keeps whichever tokenizer files its model has, and a
// model without any is refused by name, nothing written.
TEST(Quantized, CopiesTheTokenizerFilesItFinds) {
    TempDir dir;
    const std::string bpe = dir / "bpe";
    fs::create_directories(bpe);
    for (const char* file : {"config.json", "model.safetensors"}) {
        fs::copy_file(fixture(std::string("models/tiny/") + file), bpe + "/" + file);
    }
    dir.write("bpe/vocab.json", "{}");
    dir.write("bpe/merges.txt", "#version: 0.2\n");
    quantize_q8_0(bpe, dir / "bpe_q8");
    EXPECT_EQ(read_file(dir / "bpe_q8/vocab.json"), "{}");
    EXPECT_EQ(read_file(dir / "bpe_q8/merges.txt"), "#version: 0.2\n");
    EXPECT_FALSE(fs::exists(dir / "bpe_q8/vocab.txt"));
    quantize_q8_0(fixture("models/tiny"), dir / "wordpiece_q8");
    EXPECT_EQ(read_file(dir / "wordpiece_q8/vocab.txt"), read_file(fixture("models/tiny/vocab.txt")));

    fs::remove(bpe + "/vocab.json");
    fs::remove(bpe + "/merges.txt");
    try {
        quantize_q8_0(bpe, dir / "none_q8");
        ADD_FAILURE() << "a model without a tokenizer was quantized";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("holds no tokenizer file"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "none_q8"));
}

struct SixteenBitCase {
    DType dtype;
    const char* golden_key;  // the reference's logits of the weights rounded to this type
};
void PrintTo(const SixteenBitCase& c, std::ostream* os) { *os << dtype_name(c.dtype); }

class SixteenBitCopy : public ::testing::TestWithParam<SixteenBitCase> {};

// A 16-bit copy holds every tensor rounded to the type (to nearest), gives
// the reference's logits of the rounded weights, keeps the tokenizer, and is
// refused from a model that already stores the type or is q8_0, nothing
// written.
TEST_P(SixteenBitCopy, RoundsEveryTensorAndGivesTheReferenceLogits) {
    TempDir dir;
    const std::string out = dir / "half";
    convert_to_16_bits(fixture("models/tiny"), out, GetParam().dtype);
    const auto model = load_language_model(out, "cpu");
    EXPECT_EQ(model->stored_dtype(), dtype_name(GetParam().dtype));
    const Checkpoint source = load_checkpoint(fixture("models/tiny"));
    const Checkpoint copy = load_checkpoint(out);
    ASSERT_EQ(copy.tensors.size(), source.tensors.size());
    for (const auto& [key, tensor] : source.tensors) {
        ASSERT_EQ(copy.tensors.count(key), 1u) << key;
        const at::Tensor& stored = copy.tensors.at(key);
        EXPECT_EQ(stored.scalar_type(), scalar_type_of(GetParam().dtype)) << key;
        EXPECT_TRUE(at::equal(stored, tensor.to(scalar_type_of(GetParam().dtype)))) << key;
    }
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor expected = expected_of(seq, GetParam().golden_key);
        EXPECT_LT((model->forward(ids_of(seq)) - expected).abs().max().item<float>(), 1e-4);
    }
    EXPECT_EQ(read_file(out + "/vocab.txt"), read_file(fixture("models/tiny/vocab.txt")));

    const auto refused = [&](const std::string& from, const std::string& to, const std::string& message) {
        try {
            convert_to_16_bits(from, to, GetParam().dtype);
            ADD_FAILURE() << from << " was converted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(to));
    };
    refused(out, dir / "again", std::string("stores ") + dtype_name(GetParam().dtype) + " already");
    quantize_q8_0(fixture("models/tiny"), dir / "q8");
    refused(dir / "q8", dir / "from_q8", "is quantized to q8_0");
    dir.write("taken/notes.txt", "mine");
    try {
        convert_to_16_bits(fixture("models/tiny"), dir / "taken", GetParam().dtype);
        ADD_FAILURE() << "an existing directory was written";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "taken/notes.txt"), "mine");
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"half", "q8", "taken"}));  // no staging left
}

INSTANTIATE_TEST_SUITE_P(Types, SixteenBitCopy,
                         ::testing::Values(SixteenBitCase{DType::F16, "logits_f16"},
                                           SixteenBitCase{DType::BF16, "logits_bf16"}));

// Whether `p` lies in a mapping of the file `path` in this process.
bool mapped_from(const void* p, const std::string& path) {
    std::istringstream maps(read_file("/proc/self/maps"));
    const std::string name = fs::canonical(path).string();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0) continue;
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> begin >> dash >> end;
        if (at >= begin && at < end) return true;
    }
    return false;
}

// The quantized copy holds its matrices in groups of four rows, as the
// kernels read them, so the model uses them where they lie in the mapped
// file; a file of plain rows, as earlier versions wrote, is grouped as it
// loads, to the same bits.
TEST(Quantized, GroupedFilesAreUsedInPlaceAndRowFilesStillLoad) {
    TempDir dir;
    quantize_q8_0(fixture("models/tiny"), dir / "q8");
    const Checkpoint grouped = load_checkpoint(dir / "q8");
    EXPECT_TRUE(grouped.q8_grouped);
    // The same matrices as rows, in a file without the layout entry.
    fs::copy(dir / "q8", dir / "rows");
    std::vector<std::pair<std::string, at::Tensor>> rows;
    for (const auto& [name, tensor] : grouped.tensors) {
        const bool matrix = name.size() > 5 && name.compare(name.size() - 5, 5, ".q8_0") == 0;
        const bool scales = name.find(".q8_0_scales") != std::string::npos;
        if (!matrix && !scales) {
            rows.emplace_back(name, tensor);
            continue;
        }
        at::Tensor plain = at::empty_like(tensor);
        q8_layout::ungroup_rows(tensor.data_ptr(), plain.data_ptr(), tensor.element_size(), tensor.size(0),
                                tensor.size(1), matrix ? kQ8Block : 1, 0, tensor.size(0));
        // the layouts differ wherever a group has rows of more than one block
        if (tensor.size(0) > 1 && tensor.size(1) > (matrix ? kQ8Block : 1)) {
            EXPECT_FALSE(plain.equal(tensor)) << name;
        }
        rows.emplace_back(name, plain);
    }
    save_safetensors(dir / "rows/model.safetensors", rows, {{"quantization", "q8_0"}});
    EXPECT_FALSE(load_checkpoint(dir / "rows").q8_grouped);

    const auto in_place = GPT2LMHeadModel::from_pretrained(dir / "q8");
    const auto copied = GPT2LMHeadModel::from_pretrained(dir / "rows");
    for (const StoredMatrix& m : in_place->step_matrices()) {
        EXPECT_TRUE(mapped_from(m.rows_from(0), dir / "q8/model.safetensors"));
    }
    for (const StoredMatrix& m : copied->step_matrices()) {
        EXPECT_FALSE(mapped_from(m.rows_from(0), dir / "rows/model.safetensors"));
    }
    for (const auto& seq : golden()["sequences"]) {
        const at::Tensor ids = ids_of(seq);
        EXPECT_TRUE(in_place->forward(ids).equal(copied->forward(ids)));
        KVCache a = in_place->new_cache(), b = copied->new_cache();
        for (int64_t i = 0; i < ids.size(1); ++i) {
            EXPECT_TRUE(in_place->forward(ids.narrow(1, i, 1), &a, true).equal(copied->forward(ids.narrow(1, i, 1), &b, true)))
                << "position " << i;
        }
    }
}

// A GPT-2 with random weights whose tensors span whole pages (64 wide, a
// vocabulary of 512), written to `dir` as the writer writes it (every
// tensor aligned) and to `dir`/shifted with its header one byte longer, as
// the hub's files are (no tensor aligned).
void write_model_and_shifted_copy(const TempDir& dir) {
    const std::string config = R"({"model_type": "gpt2", "activation_function": "gelu_new", "n_embd": 64,
        "n_layer": 2, "n_head": 4, "n_ctx": 32, "n_positions": 32, "vocab_size": 512, "layer_norm_epsilon": 1e-05})";
    dir.write("config.json", config);
    dir.write("shifted/config.json", config);
    at::Generator generator = at::detail::createCPUGenerator(7);
    std::vector<std::pair<std::string, at::Tensor>> tensors;
    for (const auto& [name, shape] : gpt2_tensor_shapes(load_gpt2_config(dir / "config.json"))) {
        tensors.emplace_back(name, at::randn(shape, generator).mul_(0.1));
    }
    save_safetensors(dir / "model.safetensors", tensors, std::map<std::string, std::string>{});
    const std::string bytes = read_file(dir / "model.safetensors");
    uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    std::string shifted = bytes.substr(0, 8 + header) + " " + bytes.substr(8 + header);  // JSON with a trailing blank
    for (int i = 0; i < 8; ++i) shifted[static_cast<std::size_t>(i)] = static_cast<char>((header + 1) >> (8 * i) & 0xff);
    dir.write("shifted/model.safetensors", shifted);
}

// The pages of [p, p + n) that are in memory.
std::size_t resident_pages(const void* p, std::size_t n) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    std::vector<unsigned char> in(std::max<std::size_t>(1, (to - from) / page));
    if (to <= from || ::mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char r) { return (r & 1) != 0; }));
}

// A file with no tensor aligned is copied once, into the checkpoint's own
// memory: the model keeps the embedding (its head too) and the transposed
// projections where that copy lies, gives back the pages of what it copies
// elsewhere, and gives the aligned file's logits bit for bit. A checkpoint whose tensors
// someone else still holds is copied from and left whole.
TEST(Model, ShiftedFilesAreCopiedOnceAndGiveTheAlignedFilesLogits) {
    TempDir dir;
    write_model_and_shifted_copy(dir);
    const Checkpoint aligned = load_checkpoint(dir.path());
    EXPECT_FALSE(aligned.copies) << "every tensor of the writer's file is used where it lies";
    const auto reference = GPT2LMHeadModel::from_pretrained(dir.path());

    Checkpoint taken = load_checkpoint(dir / "shifted");
    ASSERT_TRUE(taken.copies);
    const at::Tensor& embedding = taken.tensors.at("wte.weight");
    const void* embedding_at = embedding.data_ptr();
    const void* fc_at = taken.tensors.at("h.0.mlp.c_fc.weight").data_ptr();
    const at::Tensor& positions = taken.tensors.at("wpe.weight");
    const void* positions_at = positions.data_ptr();
    const std::size_t positions_bytes = positions.nbytes();
    ASSERT_GT(resident_pages(positions_at, positions_bytes), 0u);
    const auto from_copies = GPT2LMHeadModel::from_checkpoint(std::move(taken));
    const std::vector<StoredMatrix> matrices = from_copies->step_matrices();
    EXPECT_EQ(static_cast<const void*>(matrices.back().rows_from(0)), embedding_at);
    EXPECT_EQ(static_cast<const void*>(matrices[2].rows_from(0)), fc_at) << "transposed where its copy lies";
    EXPECT_EQ(resident_pages(positions_at, positions_bytes), 0u) << "the position table's copy is given back";

    Checkpoint shared = load_checkpoint(dir / "shifted");
    const Checkpoint kept = shared;  // the same tensors, held here too
    const auto from_shared = GPT2LMHeadModel::from_checkpoint(std::move(shared));
    EXPECT_NE(static_cast<const void*>(from_shared->step_matrices().back().rows_from(0)),
              kept.tensors.at("wte.weight").data_ptr());
    for (const auto& [name, tensor] : kept.tensors) EXPECT_TRUE(tensor.equal(aligned.tensors.at(name))) << name;

    const at::Tensor ids = at::tensor(std::vector<int64_t>{3, 511, 0, 42, 42, 7}, at::kLong).view({1, -1});
    for (const auto& model : {from_copies, from_shared, GPT2LMHeadModel::from_pretrained(dir / "shifted")}) {
        EXPECT_TRUE(model->forward(ids).equal(reference->forward(ids)));
        KVCache a = model->new_cache(), b = reference->new_cache();
        for (int64_t i = 0; i < ids.size(1); ++i) {
            EXPECT_TRUE(model->forward(ids.narrow(1, i, 1), &a, true).equal(reference->forward(ids.narrow(1, i, 1), &b, true)))
                << "position " << i;
        }
    }
}

// A damaged q8_0 file gets the same kind of message as any other: which
// file, which tensor, what was expected.
TEST(Quantized, DamagedFilesAreRefusedByName) {
    TempDir dir;
    quantize_q8_0(fixture("models/tiny"), dir / "q8");
    const Checkpoint whole = load_checkpoint(dir / "q8");
    const auto rewrite = [&](const std::string& name, const std::function<void(std::vector<std::pair<std::string, at::Tensor>>&)>& change) {
        fs::copy(dir / "q8", dir / name);
        std::vector<std::pair<std::string, at::Tensor>> tensors(whole.tensors.begin(), whole.tensors.end());
        change(tensors);
        save_safetensors(dir / (name + "/model.safetensors"), tensors, std::map<std::string, std::string>{});
        return dir / name;
    };
    const auto message = [](const std::string& model_dir) {
        try {
            load_language_model(model_dir, "cpu");
        } catch (const ModelError& e) {
            return std::string(e.what());
        }
        return std::string("loaded");
    };
    const std::string no_scales = rewrite("no_scales", [](auto& t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](const auto& p) { return p.first == "wte.weight.q8_0_scales"; }), t.end());
    });
    EXPECT_NE(message(no_scales).find("'wte.weight.q8_0_scales' (shape [40, 1]) is missing"), std::string::npos)
        << message(no_scales);
    const std::string float_scales = rewrite("float_scales", [](auto& t) {
        for (auto& p : t) {
            if (p.first == "h.0.mlp.c_fc.weight.q8_0_scales") p.second = p.second.to(at::kFloat);
        }
    });
    EXPECT_NE(message(float_scales).find("h.0.mlp.c_fc.weight.q8_0_scales' has shape [64, 1] of Float, expected [64, 1] of Half"),
              std::string::npos)
        << message(float_scales);
    const std::string cut = dir / "cut";
    fs::copy(dir / "q8", cut);
    fs::resize_file(cut + "/model.safetensors", fs::file_size(cut + "/model.safetensors") - 100);
    EXPECT_NE(message(cut).find("model.safetensors"), std::string::npos) << message(cut);
}

TEST(Model, CachedForwardEqualsFullForward) {
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    const auto& seq = golden()["sequences"][0];
    const at::Tensor ids = ids_of(seq);
    const at::Tensor expected = expected_of(seq, "logits");
    KVCache cache = model->new_cache();
    // Three tokens at once, then one at a time: each call sees the earlier ones.
    at::Tensor first = model->forward(ids.narrow(1, 0, 3), &cache);
    EXPECT_LT((first - expected.narrow(1, 0, 3)).abs().max().item<float>(), 1e-4);
    for (int64_t i = 3; i < ids.size(1); ++i) {
        const at::Tensor step = model->forward(ids.narrow(1, i, 1), &cache, true);
        EXPECT_LT((step - expected.narrow(1, i, 1)).abs().max().item<float>(), 1e-4) << "position " << i;
    }
    EXPECT_EQ(cache.length, ids.size(1));
    // A copy continues independently of the original.
    KVCache copy = cache.copy();
    const at::Tensor next = at::tensor({int64_t{20}}).view({1, 1});
    EXPECT_TRUE(at::allclose(model->forward(next, &copy, true), model->forward(next, &cache, true)));
}

// A cache made for a run's own length holds that many positions (at most
// the context) and refuses the next, naming both counts, in a forward and
// in a step.
TEST(Model, ACacheHoldsTheRoomItWasMadeFor) {
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    c10::InferenceMode guard;
    EXPECT_EQ(model->new_cache(5).key[0].size(1), 5);
    EXPECT_EQ(model->new_cache(1000).key[0].size(1), model->n_ctx());
    EXPECT_EQ(model->new_cache().key[0].size(1), model->n_ctx());
    KVCache cache = model->new_cache(4);
    model->forward(at::tensor({int64_t{3}, int64_t{4}, int64_t{5}}).view({1, -1}), &cache, true);
    std::vector<KVCache*> one = {&cache};
    model->forward_step({6}, one);
    EXPECT_EQ(cache.length, 4);
    for (const bool step : {false, true}) {
        try {
            if (step) {
                model->forward_step({7}, one);
            } else {
                model->forward(at::tensor({int64_t{7}}).view({1, 1}), &cache, true);
            }
            ADD_FAILURE() << "a fifth position went into a cache of four";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("holds 4 positions; 5 were asked for"), std::string::npos) << e.what();
        }
    }
}

// The cache's memory: zeros throughout, every element writable up to the
// last (the mapping is trimmed to a huge-page boundary at both ends), and
// the views of one layer independent of the next.
TEST(Model, CacheMemoryIsZeroedAndWholeForEverySize) {
    const std::vector<std::vector<int64_t>> table = {
        {1}, {7}, {2, 12, 12, 1024, 64}, {2, 3, 5, 7, 11}, {524288}, {524289}, {0, 5}};
    for (const auto& sizes : table) {
        SCOPED_TRACE(at::IntArrayRef(sizes));
        at::Tensor t = zeroed_cache_tensor(sizes, at::TensorOptions());
        EXPECT_EQ(t.sizes(), at::IntArrayRef(sizes));
        EXPECT_EQ(t.scalar_type(), at::kFloat);
        EXPECT_TRUE(t.is_contiguous());
        if (t.numel() == 0) continue;
        EXPECT_EQ(t.abs().sum().item<float>(), 0.0f);
        float* p = t.data_ptr<float>();
        p[0] = 1.0f;
        p[t.numel() - 1] = 2.0f;
        EXPECT_EQ(t.sum().item<float>(), t.numel() == 1 ? 2.0f : 3.0f);
    }
    // A cache's layers are views of one tensor: writing one leaves the others.
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    c10::InferenceMode guard;  // the cache's tensors are made in it
    KVCache cache = model->new_cache();
    ASSERT_GE(cache.key.size(), 2u);
    cache.key[0].fill_(1.0f);
    EXPECT_EQ(cache.value[0].abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(cache.key[1].abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(cache.value.back().abs().sum().item<float>(), 0.0f);
    const KVCache copy = cache.copy();
    cache.key[0].fill_(3.0f);
    EXPECT_EQ(copy.key[0].abs().sum().item<float>(), 0.0f) << "the copy holds no positions yet";
}

// The weights' arena: each tensor on a cache line, none overlapping another
// (each filled, then all checked), one past the arena's room from the
// tensor library instead, and all of them readable after the arena is gone.
TEST(Model, WeightArenaTensorsAreAlignedSeparateAndOutliveIt) {
    struct Case {
        std::vector<int64_t> sizes;
        at::ScalarType dtype;
    };
    const std::vector<Case> table = {
        {{7}, at::kChar}, {{3, 5}, at::kFloat}, {{100}, at::kHalf}, {{64}, at::kChar}, {{1}, at::kBFloat16}, {{2, 96}, at::kFloat}};
    std::size_t room = 0;
    for (const Case& c : table) room += WeightArena::bytes_for(at::empty(c.sizes, c.dtype).nbytes());
    std::vector<at::Tensor> tensors;
    {
        WeightArena arena(room);
        for (const Case& c : table) tensors.push_back(arena.empty(c.sizes, c.dtype));
        tensors.push_back(arena.empty({4, 4}, at::kFloat));  // past its room
        for (std::size_t i = 0; i < tensors.size(); ++i) tensors[i].fill_(static_cast<double>(i + 1));
    }
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < table.size()) {
            EXPECT_EQ(tensors[i].sizes(), at::IntArrayRef(table[i].sizes));
            EXPECT_EQ(tensors[i].scalar_type(), table[i].dtype);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensors[i].data_ptr()) % 64, 0u);
        }
        EXPECT_TRUE(tensors[i].is_contiguous());
        EXPECT_TRUE(at::all(tensors[i].to(at::kFloat) == static_cast<float>(i + 1)).item<bool>());
    }
    const auto memory = HugePageMemory::map(100, false, "a test");
    EXPECT_NO_THROW(memory->tensor(memory->size() - 4, {1}, at::kFloat));
    EXPECT_THROW(memory->tensor(memory->size() - 4, {2}, at::kFloat), std::logic_error);
}

// Huge-page memory starts on a huge page and takes whole 4 KiB pages, not
// whole huge pages: a small cache populated is its own few pages, every one
// in place, rather than 2 MiB zeroed.
TEST(Model, HugePageMemoryTakesWholeSmallPagesAllInPlace) {
    constexpr std::size_t kPage = 4096, kHuge = std::size_t{2} << 20;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{100}, kPage, kPage + 1, 10 * kPage + 7, kHuge, kHuge + 1}) {
        SCOPED_TRACE(bytes);
        const auto memory = HugePageMemory::map(bytes, true, "a test");
        EXPECT_EQ(memory->size(), (bytes + kPage - 1) / kPage * kPage);
        void* start = memory->tensor(0, {1}, at::kChar).data_ptr();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % kHuge, 0u);
        std::vector<unsigned char> resident(memory->size() / kPage);
        ASSERT_EQ(::mincore(start, memory->size(), resident.data()), 0);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }),
                  static_cast<std::ptrdiff_t>(resident.size()));
    }
}

// A head saved under its own name on the embedding's storage (torch.save of
// a whole state dict keeps both names) stays tied to it, not a second copy;
// a head with storage of its own is the model's own. Both give the
// embedding's logits here, since the own head is a copy of it.
TEST(Model, HeadOnTheEmbeddingsStorageStaysTied) {
    const Checkpoint plain = load_checkpoint(fixture("models/tiny"));
    const auto tied = GPT2LMHeadModel::from_checkpoint(plain);
    struct Case {
        const char* name;
        at::Tensor head;
        bool own;
    };
    const at::Tensor embedding = plain.tensors.at("wte.weight");
    const std::vector<Case> table = {{"same storage", embedding, false},
                                     {"a view of it", embedding.view(embedding.sizes()), false},
                                     {"a copy", embedding.clone(), true}};
    const at::Tensor ids = ids_of(golden()["sequences"][0]);
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Checkpoint with_head = plain;
        with_head.tensors["lm_head.weight"] = c.head;
        const auto model = GPT2LMHeadModel::from_checkpoint(with_head);
        EXPECT_EQ(model->parameter_count(), tied->parameter_count() + (c.own ? embedding.numel() : 0));
        EXPECT_TRUE(at::allclose(model->forward(ids), tied->forward(ids)));
    }
}

TEST(Model, ContextSizeFromConfig) {
    EXPECT_EQ(context_size(*load_language_model(fixture("models/tiny"), "cpu")), 12);
    EXPECT_EQ(context_size(*load_language_model(fixture("models/tiny_npositions"), "cpu")), 12);
}

TEST(Model, ForwardRefusesBadIds) {
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    EXPECT_THROW(model->forward(at::tensor({int64_t{40}}).view({1, 1})), ModelError);  // vocab_size is 40
    EXPECT_THROW(model->forward(at::tensor({int64_t{-1}}).view({1, 1})), ModelError);
    EXPECT_THROW(model->forward(at::tensor({int64_t{3}, int64_t{40}, int64_t{5}}).view({1, 3})), ModelError);
    // Every second id of [3, 9, 40, 9]: a strided view, read through the tensor library.
    const at::Tensor strided = at::tensor({int64_t{3}, int64_t{9}, int64_t{40}, int64_t{9}}).view({1, 4}).slice(1, 0, 4, 2);
    ASSERT_FALSE(strided.is_contiguous());
    EXPECT_THROW(model->forward(strided), ModelError);
    EXPECT_THROW(model->forward(at::zeros({1, 13}, at::kLong)), ModelError);           // 12 positions
    EXPECT_THROW(model->forward(at::zeros({1, 0}, at::kLong)), ModelError);
}

// A copy of the tiny model's directory whose files a test may spoil.
class SpoiltModel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& f : fs::directory_iterator(fixture("models/tiny"))) {
            fs::copy_file(f.path(), fs::path(dir.path()) / f.path().filename());
        }
    }
    std::string load_error() {
        try {
            load_language_model(dir.path(), "cpu");
        } catch (const ModelError& e) {
            return e.what();
        }
        return "(loaded)";
    }
    void set_config(const std::string& key, const nlohmann::json& value) {
        auto config = nlohmann::json::parse(read_file(dir / "config.json"));
        if (value.is_discarded()) {
            config.erase(key);
        } else {
            config[key] = value;
        }
        dir.write("config.json", config.dump());
    }
    TempDir dir;
};

struct ConfigCase {
    const char* name;
    const char* key;
    nlohmann::json value;  // discarded: remove the key
    const char* message;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class BadConfig : public SpoiltModel, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(BadConfig, FailsClearly) {
    set_config(GetParam().key, GetParam().value);
    const std::string error = load_error();
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(ConfigCase{"missing_n_embd", "n_embd", nlohmann::json(nlohmann::json::value_t::discarded), "\"n_embd\" is missing"},
                      ConfigCase{"string_n_layer", "n_layer", "2", "must be a whole number"},
                      ConfigCase{"negative_n_head", "n_head", -2, "must lie between"},
                      ConfigCase{"absurd_vocab", "vocab_size", int64_t{1} << 40, "must lie between"},
                      ConfigCase{"indivisible_heads", "n_head", 3, "not divisible by n_head 3"},
                      ConfigCase{"other_activation", "activation_function", "relu", "must be \"gelu_new\""},
                      ConfigCase{"context_beyond_positions", "n_ctx", 13, "exceeds the position table"},
                      ConfigCase{"wider_than_weights", "n_embd", 32, "expected [40, 32]"},
                      ConfigCase{"vocab_larger_than_weights", "vocab_size", 41, "wte.weight' has shape [40, 16], expected [41, 16]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoiltModel, ConfigNotJson) {
    dir.write("config.json", "{ n_embd: 16");
    EXPECT_NE(load_error().find("is not valid JSON"), std::string::npos);
    fs::remove(dir / "config.json");
    EXPECT_NE(load_error().find("Cannot open the model configuration"), std::string::npos);
}

// Files that cannot be model files, in the place of one: each is refused by
// name, before it is opened or read (a named pipe would wait for a writer,
// /dev/zero never ends).
struct FileCase {
    const char* name;
    const char* file;  // replaced in the model's directory
    std::function<void(const std::string& path)> make;
    const char* message;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UnusableFile : public SpoiltModel, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UnusableFile, RefusedByName) {
    const std::string path = dir / GetParam().file;
    fs::remove(path);
    GetParam().make(path);
    // A load that waits on a pipe is a failure, not a hang: after a generous
    // while the pipe is opened for writing and closed, which ends the wait.
    auto error = std::async(std::launch::async, [this] { return load_error(); });
    if (error.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits on " << path;
        for (const std::string& fifo : {dir / "config.json", dir / "model.safetensors"}) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    const std::string message = error.get();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
}

const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; };
const auto dev_zero = [](const std::string& path) { fs::create_symlink("/dev/zero", path); };

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFile,
    ::testing::Values(
        FileCase{"config_fifo", "config.json", fifo, "is not a regular file but a named pipe"},
        FileCase{"weights_fifo", "model.safetensors", fifo, "is not a regular file but a named pipe"},
        FileCase{"config_dev_zero", "config.json", dev_zero, "is not a regular file but a character device"},
        FileCase{"weights_dev_zero", "model.safetensors", dev_zero, "is not a regular file but a character device"},
        FileCase{"config_directory", "config.json", [](const std::string& p) { fs::create_directory(p); },
                 "is not a regular file but a directory"},
        FileCase{"config_over_a_mebibyte",
                 "config.json",
                 [](const std::string& p) {
                     std::ofstream(p) << std::string(1 << 20, ' ') << read_file(fixture("models/tiny/config.json"));
                 },
                 "beyond the 1048576 such a file may hold"},
        // A crafted pytorch_model.bin whose storage offset overflowed the
        // bounds check (scripts/make_crafted_pickles.py).
        FileCase{"pickle_offset_overflows", "pytorch_model.bin",
                 [](const std::string& p) {
                     fs::remove(fs::path(p).parent_path() / "model.safetensors");
                     fs::copy_file(fixture("crafted_pickles/offset_overflows.bin"), p);
                 },
                 "tensor 'transformer.h.0.ln_1.bias' (storage offset 9223370937343148032"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoiltModel, MissingDirectoryAndWeights) {
    EXPECT_THROW(load_language_model(dir / "nowhere", "cpu"), ModelError);
    fs::remove(dir / "model.safetensors");
    EXPECT_NE(load_error().find("holds no weights"), std::string::npos);
}

TEST_F(SpoiltModel, TruncatedWeights) {
    const std::string bytes = read_file(dir / "model.safetensors");
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{100}, bytes.size() - 1}) {
        dir.write("model.safetensors", bytes.substr(0, keep));
        const std::string error = load_error();
        EXPECT_NE(error.find("model.safetensors"), std::string::npos) << keep << ": " << error;
    }
}

TEST_F(SpoiltModel, MissingTensorIsNamed) {
    // Rename one tensor in the header, keeping the header's length.
    std::string bytes = read_file(dir / "model.safetensors");
    const auto at = bytes.find("h.1.ln_2.bias");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = '7';
    dir.write("model.safetensors", bytes);
    EXPECT_NE(load_error().find("'h.1.ln_2.bias' (shape [16]) is missing"), std::string::npos) << load_error();
}

// Weights that load silently wrong are refused by file and tensor: NaN and
// infinite values (in each stored precision; of a q8_0 matrix, its scales),
// tensors the configuration does not use; while what real checkpoints
// legitimately carry still loads with the same logits. Each case rewrites a
// copy of a tiny model with the project's own safetensors writer.
struct WeightsCase {
    const char* name;
    const char* source;  // a fixture directory, or "q8" for the quantized tiny model
    std::function<void(std::vector<std::pair<std::string, at::Tensor>>&, nlohmann::json&)> change;
    const char* message;  // empty: loads, with finite logits (the source's, unless values were changed)
};
void PrintTo(const WeightsCase& c, std::ostream* os) { *os << c.name; }

class DamagedWeights : public ::testing::TestWithParam<WeightsCase> {};

using Tensors = std::vector<std::pair<std::string, at::Tensor>>;
at::Tensor& tensor_named(Tensors& t, const std::string& name) {
    for (auto& [n, tensor] : t) {
        if (n == name) return tensor;
    }
    throw std::out_of_range(name);
}

TEST_P(DamagedWeights, AreRefusedByNameOrLoadAlike) {
    TempDir dir;
    const std::string source = std::string(GetParam().source) == "q8" ? dir / "q8" : fixture(std::string("models/") + GetParam().source);
    if (source == dir / "q8") quantize_q8_0(fixture("models/tiny"), source);
    const Checkpoint whole = load_checkpoint(source);
    Tensors tensors;
    for (const auto& [name, tensor] : whole.tensors) tensors.emplace_back(name, tensor.clone());
    auto config = nlohmann::json::parse(read_file(source + "/config.json"));
    GetParam().change(tensors, config);
    const std::string changed = dir / "changed";
    fs::create_directory(changed);
    fs::copy_file(source + "/vocab.txt", changed + "/vocab.txt");
    dir.write("changed/config.json", config.dump());
    save_safetensors(changed + "/model.safetensors", tensors, std::map<std::string, std::string>{});
    if (*GetParam().message == '\0') {
        const at::Tensor ids = ids_of(golden()["sequences"][0]);
        const at::Tensor logits = load_language_model(changed, "cpu")->forward(ids);
        EXPECT_TRUE(at::isfinite(logits).all().item<bool>());
        const bool values_changed = std::string(GetParam().name) == "largest_finite_values_load";
        if (!values_changed) {
            EXPECT_TRUE(at::equal(logits, load_language_model(source, "cpu")->forward(ids)));
        }
        return;
    }
    try {
        load_language_model(changed, "cpu");
        FAIL() << "loaded";
    } catch (const ModelError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        EXPECT_NE(message.find(changed + "/model.safetensors"), std::string::npos) << message;
    }
}

const auto set_element = [](const char* name, std::vector<int64_t> index, double value) {
    return [=](Tensors& t, nlohmann::json&) {
        at::Tensor& tensor = tensor_named(t, name);
        at::Tensor element = tensor;
        for (int64_t i : index) element = element[i];
        element.fill_(value);
    };
};
const double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedWeights,
    ::testing::Values(
        WeightsCase{"nan_f32_matrix", "tiny", set_element("h.1.mlp.c_fc.weight", {3, 17}, kNaN),
                    "the tensor 'h.1.mlp.c_fc.weight' holds NaN at [3, 17]"},
        WeightsCase{"inf_f16_positions", "tiny_f16", set_element("wpe.weight", {11, 15}, kInf),
                    "the tensor 'wpe.weight' holds inf at [11, 15]"},
        WeightsCase{"minus_inf_bf16_norm", "tiny_bf16", set_element("ln_f.bias", {0}, -kInf),
                    "the tensor 'ln_f.bias' holds -inf at [0]"},
        WeightsCase{"nan_f32_embedding_last_row", "tiny", set_element("wte.weight", {39, 15}, kNaN),
                    "the tensor 'wte.weight' holds NaN at [39, 15]"},
        WeightsCase{"inf_q8_scale", "q8", set_element("wte.weight.q8_0_scales", {7, 0}, kInf),
                    "the tensor 'wte.weight.q8_0_scales' holds inf at [7, 0]"},
        WeightsCase{"largest_finite_values_load", "tiny_f16",
                    [](Tensors& t, nlohmann::json& c) {
                        // 65504 and the smallest subnormal are finite: no false alarm.
                        tensor_named(t, "h.0.attn.c_attn.bias")[0].fill_(65504.0);
                        tensor_named(t, "h.0.attn.c_attn.bias")[1].fill_(-65504.0);
                        tensor_named(t, "h.0.attn.c_attn.bias")[2].fill_(5.96e-8);
                        (void)c;
                    },
                    ""},
        WeightsCase{"fewer_layers_configured", "tiny",
                    [](Tensors&, nlohmann::json& c) { c["n_layer"] = 1; },
                    "holds 12 tensors that a GPT-2 of"},
        WeightsCase{"fewer_layers_names_them", "tiny",
                    [](Tensors&, nlohmann::json& c) { c["n_layer"] = 1; },
                    "(n_layer 1, n_embd 16, vocab_size 40) does not use: h.1.attn.c_attn.bias, h.1.attn.c_attn.weight, "
                    "h.1.attn.c_proj.bias, h.1.attn.c_proj.weight, h.1.ln_1.bias and 7 more"},
        WeightsCase{"floats_and_q8_of_one_weight", "q8",
                    [](Tensors& t, nlohmann::json&) {
                        t.emplace_back("wte.weight", load_checkpoint(fixture("models/tiny")).tensors.at("wte.weight").clone());
                    },
                    "holds 2 tensors that a GPT-2 of"},
        WeightsCase{"floats_and_q8_names_them", "q8",
                    [](Tensors& t, nlohmann::json&) {
                        t.emplace_back("wte.weight", load_checkpoint(fixture("models/tiny")).tensors.at("wte.weight").clone());
                    },
                    "does not use: wte.weight.q8_0, wte.weight.q8_0_scales"},
        WeightsCase{"a_stray_tensor", "tiny",
                    [](Tensors& t, nlohmann::json&) { t.emplace_back("h.0.attn.c_attn.weight_old", at::zeros({2})); },
                    "holds 1 tensor that a GPT-2 of"},
        WeightsCase{"a_mask_buffer_of_a_block_not_configured", "tiny",
                    [](Tensors& t, nlohmann::json&) { t.emplace_back("h.2.attn.bias", at::ones({1, 1, 12, 12})); },
                    "does not use: h.2.attn.bias"},
        WeightsCase{"one_key_with_and_without_the_prefix", "tiny",
                    [](Tensors& t, nlohmann::json&) { t.emplace_back("transformer.ln_f.bias", at::zeros({16})); },
                    "holds 'ln_f.bias' twice, as 'ln_f.bias' and as 'transformer.ln_f.bias'"},
        WeightsCase{"what_hub_checkpoints_carry_loads", "tiny",
                    [](Tensors& t, nlohmann::json&) {
                        // The "transformer." prefix, each block's causal mask
                        // buffers, and a head equal to the tied embedding.
                        for (auto& [name, tensor] : t) name = "transformer." + name;
                        t.emplace_back("lm_head.weight", tensor_named(t, "transformer.wte.weight").clone());
                        for (int layer = 0; layer < 2; ++layer) {
                            const std::string p = "transformer.h." + std::to_string(layer) + ".attn.";
                            t.emplace_back(p + "bias", at::ones({12, 12}).tril().view({1, 1, 12, 12}));
                            t.emplace_back(p + "masked_bias", at::full({}, -1e4));
                        }
                    },
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A vocabulary longer than the model's embeddings is refused, and so is a
// shorter one unless vocab_size (40) is its length rounded up to a multiple
// of 8 or more, as a padded table's is; that one loads with a warning naming
// both files and both counts. One of exactly vocab_size lines loads without
// a word.
TEST(Model, VocabularyMustFitTheModel) {
    const auto model = load_language_model(fixture("models/tiny"), "cpu");
    std::ostringstream log;
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    tokenizer_logger()->sinks().push_back(sink);
    struct Case {
        int lines;
        const char* error;    // empty: it fits
        const char* warning;  // empty: nothing is logged
    };
    const Case cases[] = {
        {41, "has 41 lines, but the model '", ""},
        {40, "", ""},
        {39, "", "has 39 lines, but the model '{weights}' has 40 token embeddings (vocab_size): ids 39 to 39 have no token"},
        {36, "", "has 36 lines, but the model '{weights}' has 40 token embeddings (vocab_size): ids 36 to 39 have no token"},
        {33, "", "has 33 lines, but the model '{weights}' has 40 token embeddings (vocab_size): ids 33 to 39 have no token"},
        {32, "has 32 lines, but the model '", ""},
        {20, "has 20 lines, but the model '", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        TempDir dir;
        std::string lines;
        for (int i = 0; i < c.lines; ++i) lines += "t" + std::to_string(i) + "\n";
        const std::string file = dir.write("vocab.txt", lines);
        const BertTokenizer tokenizer(file);
        log.str("");
        if (*c.error != '\0') {
            try {
                check_vocabulary_fits(tokenizer, *model);
                ADD_FAILURE() << "fits";
            } catch (const ModelError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(model->weights_file()), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_NO_THROW(check_vocabulary_fits(tokenizer, *model));
        std::string warning = c.warning;
        if (const auto at = warning.find("{weights}"); at != std::string::npos) {
            warning.replace(at, 9, model->weights_file());
        }
        if (warning.empty()) {
            EXPECT_EQ(log.str(), "");
        } else {
            EXPECT_NE(log.str().find("The vocabulary '" + file + "' " + warning), std::string::npos) << log.str();
        }
    }
    tokenizer_logger()->sinks().pop_back();
}

// Several sequences in one step: each one's logits are the same bits as its
// own single-token step, whatever the others' positions.
TEST(Model, StepOfSeveralSequencesEqualsEachAlone) {
    TempDir dir;
    quantize_q8_0(fixture("models/tiny"), dir / "q8");
    for (const std::string& directory :
         {fixture("models/tiny"), fixture("models/tiny_f16"), fixture("models/tiny_bf16"), dir / "q8"}) {
        const auto model = load_language_model(directory, "cpu");
        c10::InferenceMode guard;
        // Three sequences at positions 1, 3 and 6, stepped together in
        // caches with room for their own three steps only (each its own
        // room), alone in caches for the whole context.
        const std::vector<std::vector<int64_t>> prompts = {{3}, {4, 9, 2}, {7, 7, 1, 5, 11, 2}};
        std::vector<KVCache> together, alone;
        for (const auto& p : prompts) {
            together.push_back(model->new_cache(static_cast<int64_t>(p.size()) + 3));
            alone.push_back(model->new_cache());
            model->forward(at::tensor(p).view({1, -1}), &together.back(), true);
            model->forward(at::tensor(p).view({1, -1}), &alone.back(), true);
        }
        for (int step = 0; step < 3; ++step) {
            const std::vector<int64_t> ids = {int64_t(10 + step), int64_t(20 - step), 5};
            std::vector<KVCache*> caches;
            for (auto& c : together) caches.push_back(&c);
            const at::Tensor logits = model->forward_step(ids, caches);
            ASSERT_EQ(logits.size(0), 3);
            for (std::size_t k = 0; k < 3; ++k) {
                const at::Tensor expected =
                    model->forward(at::tensor({ids[k]}).view({1, 1}), &alone[k], true).view({-1});
                EXPECT_TRUE(at::equal(logits[static_cast<int64_t>(k)], expected)) << directory << " sequence " << k;
                EXPECT_EQ(together[k].length, alone[k].length);
            }
        }
    }
}

}  // namespace
}  // namespace plumaris

namespace plumaris {
namespace {

// A table's model directory: `spec` itself, or with "q8:" before it, its
// q8_0 quantization written into `scratch`.
std::string table_model_dir(const std::string& spec, const testing::TempDir& scratch) {
    if (spec.rfind("q8:", 0) != 0) return spec;
    quantize_q8_0(spec.substr(3), scratch / "q8");
    return scratch / "q8";
}

// Several windows read in one pass (forward_last) give each window's own
// forward, bit for bit: the standard sampler past the context reads its
// samples' windows together and must draw what each would draw alone. The
// demo model's windows pass the few-rows bound of the products, the tiny
// one's stay within it, and both go past it once stacked.
struct WindowsCase {
    const char* name;
    std::string dir;  // a model directory; "q8:" before it: its q8_0 quantization
    std::vector<int64_t> lengths;
};
class ForwardLast : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(ForwardLast, EachRowIsTheWindowsOwnForward) {
    testing::TempDir dir;
    const auto model = load_language_model(table_model_dir(GetParam().dir, dir), "cpu");
    const int64_t vocab = model->config().vocab_size;
    for (const int64_t L : GetParam().lengths) {
        for (const int64_t B : {1, 3, 5}) {
            const at::Tensor ids = at::randint(vocab, {B, L}, at::kLong);
            const at::Tensor together = model->forward_last(ids);
            ASSERT_EQ(together.sizes(), (std::vector<int64_t>{B, vocab}));
            for (int64_t b = 0; b < B; ++b) {
                const at::Tensor alone = model->forward(ids[b].view({1, L}), nullptr, true)[0][0];
                EXPECT_TRUE(at::equal(together[b], alone)) << GetParam().name << ": " << B << " windows of " << L
                                                           << ", window " << b;
            }
        }
    }
}

const std::string kDemoModel = testing::fixture("../../assets/models/model");
INSTANTIATE_TEST_SUITE_P(Table, ForwardLast,
                         ::testing::Values(WindowsCase{"tiny_f32", testing::fixture("models/tiny"), {1, 7, 11}},
                                           WindowsCase{"tiny_f16", testing::fixture("models/tiny_f16"), {11}},
                                           WindowsCase{"tiny_q8", "q8:" + testing::fixture("models/tiny"), {11}},
                                           WindowsCase{"demo_f16", kDemoModel, {20, 40, 255}},
                                           WindowsCase{"demo_q8", "q8:" + kDemoModel, {255}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several sequences through forward with every position's logits: each
// sequence's [L, V] is its own forward's, bit for bit (the projections and
// the head take each sequence's rows as a product of their own).
struct SeveralCase {
    const char* name;
    std::string dir;  // a model directory; "q8:" before it: its q8_0 quantization
    int64_t length;
};
class ForwardOfSeveral : public ::testing::TestWithParam<SeveralCase> {};

TEST_P(ForwardOfSeveral, EachSequenceIsItsOwnForward) {
    testing::TempDir dir;
    const auto model = load_language_model(table_model_dir(GetParam().dir, dir), "cpu");
    const int64_t vocab = model->config().vocab_size, L = GetParam().length, B = 3;
    const at::Tensor ids = at::randint(vocab, {B, L}, at::kLong);
    const at::Tensor together = model->forward(ids);
    ASSERT_EQ(together.sizes(), (std::vector<int64_t>{B, L, vocab}));
    for (int64_t b = 0; b < B; ++b) {
        const at::Tensor alone = model->forward(ids[b].view({1, L}))[0];
        EXPECT_TRUE(at::equal(together[b], alone)) << GetParam().name << ": sequence " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardOfSeveral,
                         ::testing::Values(SeveralCase{"tiny_f32_one", testing::fixture("models/tiny"), 1},
                                           SeveralCase{"tiny_f32", testing::fixture("models/tiny"), 11},
                                           SeveralCase{"tiny_q8", "q8:" + testing::fixture("models/tiny"), 11},
                                           SeveralCase{"demo_f16", kDemoModel, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only one sequence continues a cache: several are refused, and the cache
// keeps what it held.
TEST(ForwardOfSeveral, RefusesSeveralSequencesOnACache) {
    const auto model = load_language_model(testing::fixture("models/tiny"), "cpu");
    KVCache cache = model->new_cache();
    model->forward(at::zeros({1, 2}, at::kLong), &cache);
    EXPECT_THROW(model->forward(at::zeros({2, 3}, at::kLong), &cache), ModelError);
    EXPECT_EQ(cache.length, 2);
    EXPECT_THROW(model->forward(at::zeros({0, 3}, at::kLong)), ModelError);
}

TEST(ForwardLast, RefusesWindowsPastThePositions) {
    const auto model = load_language_model(testing::fixture("models/tiny"), "cpu");
    EXPECT_THROW(model->forward_last(at::zeros({2, model->config().n_positions + 1}, at::kLong)), ModelError);
    EXPECT_THROW(model->forward_last(at::full({2, 3}, model->config().vocab_size, at::kLong)), ModelError);
}

}  // namespace
}  // namespace plumaris
