// The model file formats: safetensors headers and the writer, config.json
// written and read back, and the whitelisting pickle reader of
// pytorch_model.bin.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "checkpoint.h"
#include "fixtures.h"
#include "gpt2_config.h"
#include "huge_page_memory.h"
#include "mapped_file.h"
#include "model_error.h"
#include "safetensors.h"
#include "safetensors_writer.h"
#include "torch_pickle.h"

namespace plumaris {
namespace {
namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::TempDir;

// Safetensors headers built by hand: each names what is wrong.
std::string safetensors_file(const std::string& header, std::size_t data_bytes) {
    // A safetensors file starts with the header's length as eight little-endian bytes, then the
    // JSON header, then the data area. The data_offsets in the header count from the start of that
    // area, so a case can choose them without knowing its header's length.
    std::string out(8, '\0');
    uint64_t n = header.size();
    // The lowest byte goes first whatever the host's byte order: a header of 300 bytes gives 0x2C,
    // 0x01 and six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + header + std::string(data_bytes, '\0');
}

// One malformed header and the part of the error text that must report it. The message is matched
// as a substring, so a case pins the reason for the refusal and leaves the rest of the wording
// free.
struct HeaderCase {
    const char* name;
    std::string header;
    std::size_t data_bytes;
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class BadSafetensors : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BadSafetensors, FailsClearly) {
    const std::string file = safetensors_file(GetParam().header, GetParam().data_bytes);
    try {
        parse_safetensors(reinterpret_cast<const uint8_t*>(file.data()), file.size(), "w.safetensors");
        // FAIL returns from the test instead of throwing, so the catch below does not swallow it.
        // An exception of another type passes the catch and is reported by GoogleTest as a
        // failure.
        FAIL() << "parsed";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Where it matters, a header is otherwise plausible, so that one check is reached. In overlap both
// tensors have their right 4 bytes, but 0-4 and 2-6 collide. In huge_shape 2^32 x 2^32 is 2^64,
// which wraps to 0 in 64 bits. A zero dimension does not excuse the huge ones beside it. The
// offset 18446744073709551616 is 2^64, one more than 64 bits hold; offsets_at_the_top starts at
// 2^64 - 4, which fits but would wrap once the position of the data area is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSafetensors,
    ::testing::Values(
        HeaderCase{"outside_data", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, "outside the 4-byte data area"},
        HeaderCase{"size_mismatch", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, "needs 12"},
        HeaderCase{"overlap", R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},"b":{"dtype":"F16","shape":[2],"data_offsets":[2,6]}})", 8, "overlap"},
        HeaderCase{"dtype", R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8, "only F32, F16, BF16 and I8"},
        HeaderCase{"negative_shape", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, "not a size"},
        HeaderCase{"huge_shape", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4, "absurd shape"},
        HeaderCase{"reversed_offsets", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4, "outside"},
        HeaderCase{"empty_with_huge_dimensions", R"({"a":{"dtype":"F32","shape":[0,4294967296,4294967296],"data_offsets":[0,0]}})", 4, "absurd shape"},
        HeaderCase{"offset_beyond_64_bits", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551616,4]}})", 4, "not a size"},
        HeaderCase{"offsets_at_the_top", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})", 4, "outside the 4-byte data area"},
        HeaderCase{"not_object", R"([1,2])", 0, "not a JSON object"},
        HeaderCase{"not_json", R"({"a":)", 0, "not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty tensor takes no bytes: it may start where another starts, ends,
// or anywhere inside one.
TEST(Safetensors, EmptyTensorsOverlapNothing) {
    // The 12 data bytes belong to a (0-8) and b (8-12). The empty tensors sit at the awkward
    // places: e where a starts, m at 4 in the middle of a, z at 12, the very end of the data.
    const std::string file = safetensors_file(
        R"({"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
        R"("m":{"dtype":"F16","shape":[2,0],"data_offsets":[4,4]},"b":{"dtype":"F16","shape":[2],"data_offsets":[8,12]},)"
        R"("z":{"dtype":"F32","shape":[0],"data_offsets":[12,12]}})",
        12);
    const auto entries = parse_safetensors(reinterpret_cast<const uint8_t*>(file.data()), file.size(), "w");
    ASSERT_EQ(entries.size(), 5u);
    for (const auto& e : entries) {
        if (e.name == "m") {
            // A shape with a zero in it must come back with both dimensions, not collapsed to a
            // plain empty one.
            EXPECT_EQ(e.shape, (std::vector<int64_t>{2, 0}));
        }
        if (e.name == "m" || e.name == "e" || e.name == "z") {
            EXPECT_EQ(e.begin, e.end) << e.name;
        }
    }
}

TEST(Safetensors, HeaderLongerThanFile) {
    std::string file = safetensors_file("{}", 0);
    // This is the low byte of the length, so the header now claims 100 bytes in a file that has
    // 10: eight of length and the two of "{}".
    file[0] = 100;
    EXPECT_THROW(parse_safetensors(reinterpret_cast<const uint8_t*>(file.data()), file.size(), "w"), ModelError);
}

// The writer starts the data area, and every tensor whose size is a whole
// number of cache lines, on a cache line, leaves no gap between tensors (the
// format allows none), and every tensor reads back as written.
TEST(Safetensors, WriterAlignsWholeLineTensorsWithoutGaps) {
    TempDir dir;
    // The order is deliberately awkward: written as listed, the 7 bytes of odd_bytes would push
    // one_line off its cache line, and no gap may make up for it. The writer therefore has to
    // place tensors in another order than it is given, which is why the checks below look them up
    // by name.
    const std::vector<std::pair<std::string, at::Tensor>> tensors = {
        {"odd_bytes", at::arange(7, at::kChar)},                          // 7 bytes
        {"one_line", at::arange(16, at::kFloat)},                         // 64
        {"half_line", at::arange(16, at::kShort).to(at::kHalf)},          // 32
        {"lines", at::arange(3 * 64, at::kChar).view({3, 64})},           // 192
        {"empty", at::empty({0}, at::kFloat)},                            // 0
        {"odd_floats", at::arange(5, at::kFloat)},                        // 20
        {"many_lines", at::arange(48 * 16, at::kFloat).view({48, 16})}};  // 3072
    const std::string path = dir / "w.safetensors";
    save_safetensors(path, tensors, std::map<std::string, std::string>{});
    const std::string file = read_file(path);
    const auto entries = parse_safetensors(reinterpret_cast<const uint8_t*>(file.data()), file.size(), path);
    ASSERT_EQ(entries.size(), tensors.size());
    std::size_t header_len = 0;
    // Reads the length back from its highest byte down. The cast to uint8_t matters where char is
    // signed: a byte of 0x80 or more would otherwise be sign-extended and fill the upper bits with
    // ones.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<uint8_t>(file[i]);
    EXPECT_EQ((8 + header_len) % kTensorAlignment, 0u);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& e : entries) {
        const auto& written = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.first == e.name; })->second;
        // The empty tensor falls under this rule too, as 0 is a multiple of the alignment. The
        // tensors of 7, 32 and 20 bytes may start anywhere.
        if (written.nbytes() % kTensorAlignment == 0) { EXPECT_EQ(e.begin % kTensorAlignment, 0u) << e.name; }
        ASSERT_EQ(e.end - e.begin, written.nbytes()) << e.name;
        // The begin and end of an entry are positions in the whole file, not in the data area, so
        // they index the file's bytes directly. The sizes were asserted equal just above.
        EXPECT_EQ(file.compare(e.begin, e.end - e.begin, static_cast<const char*>(written.data_ptr()), written.nbytes()), 0)
            << e.name;
        ranges.emplace_back(e.begin, e.end);
    }
    // Pairs sort by begin, then by end, so an empty range comes before a tensor starting at the
    // same place and the walk below passes through it without a false gap.
    std::sort(ranges.begin(), ranges.end());
    // Each range must begin exactly where the one before ended, from the end of the header to the
    // end of the file. That rules out gaps, overlaps and trailing bytes at once; the tensors here
    // add up to 3387 bytes.
    std::size_t at = 8 + header_len;
    for (const auto& [begin, end] : ranges) {
        EXPECT_EQ(begin, at);
        at = end;
    }
    EXPECT_EQ(at, file.size());
}

// The head and the embedding share one storage in these files.
// What the writer writes the reader reads back field for field, the old
// file being replaced whole; a write that cannot happen (its directory is
// missing) says which file and leaves nothing behind.
TEST(Gpt2Config, WrittenAndReadBackWhole) {
    TempDir dir;
    GPT2Config c;
    c.n_embd = 48;
    c.n_layer = 3;
    c.n_head = 4;
    c.n_inner = 100;  // not 4 x n_embd: must be written, not defaulted
    c.vocab_size = 50257;
    // Different values for n_ctx and n_positions, so that a reader or writer that mixes up the two
    // fails the comparison.
    c.n_ctx = 64;
    c.n_positions = 128;
    c.layer_norm_epsilon = 1e-6;
    const std::string path = dir.write("config.json", "an old file, replaced whole");
    write_gpt2_config(path, c);
    const GPT2Config back = load_gpt2_config(path);
    EXPECT_EQ(back.n_embd, c.n_embd);
    EXPECT_EQ(back.n_layer, c.n_layer);
    EXPECT_EQ(back.n_head, c.n_head);
    EXPECT_EQ(back.n_inner, c.n_inner);
    EXPECT_EQ(back.vocab_size, c.vocab_size);
    EXPECT_EQ(back.n_ctx, c.n_ctx);
    EXPECT_EQ(back.n_positions, c.n_positions);
    EXPECT_DOUBLE_EQ(back.layer_norm_epsilon, c.layer_norm_epsilon);
    // Comparing the bytes, not just the parsed fields, shows that nothing of the old text remains
    // before or after the new JSON.
    EXPECT_EQ(read_file(path), gpt2_config_json(c));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left

    const std::string nowhere = dir / "missing/config.json";
    try {
        write_gpt2_config(nowhere, c);
        // ADD_FAILURE lets the test go on, so the check after the catch still runs and tells
        // whether the directory was created.
        ADD_FAILURE() << "wrote into a missing directory";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot write '" + nowhere + "'"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(TorchPickle, SharedStorageAndBothFormats) {
    for (const char* dir : {"models/tiny_zip", "models/tiny_legacy"}) {
        const auto tensors = load_torch_state_dict(fixture(std::string(dir) + "/pytorch_model.bin"));
        // An assertion, since at() on the next line would throw for a missing name and hide which
        // file was at fault.
        ASSERT_EQ(tensors.count("lm_head.weight"), 1u) << dir;
        EXPECT_TRUE(at::equal(tensors.at("lm_head.weight"), tensors.at("transformer.wte.weight"))) << dir;
        // GPT-2 keeps query, key and value in one matrix, stored input by output: 16 wide in, 3 x
        // 16 = 48 out. A transposed read would give {48, 16}.
        EXPECT_EQ(tensors.at("transformer.h.0.attn.c_attn.weight").sizes(), (std::vector<int64_t>{16, 48})) << dir;
    }
}

// The zip format's records are read where they lie in the mapped file, not
// copied (the legacy format's storages follow their pickles unaligned, so
// they are copied once).
TEST(TorchPickle, ZipRecordsAreViewsOfTheMappedFile) {
    for (const char* dir : {"models/tiny_zip"}) {
        // Held until the end of the loop body: the tensors point into this mapping, and the
        // addresses compared below are meaningful only while it exists.
        std::shared_ptr<const MappedFile> mapping;
        const auto tensors = load_torch_state_dict(fixture(std::string(dir) + "/pytorch_model.bin"), &mapping);
        ASSERT_TRUE(mapping) << dir;
        for (const auto& [name, t] : tensors) {
            const auto* p = static_cast<const uint8_t*>(t.data_ptr());
            // Both ends are checked, so a tensor that starts inside the mapping but runs past its
            // end fails as well.
            EXPECT_TRUE(p >= mapping->data() && p + t.nbytes() <= mapping->data() + mapping->size()) << dir << " " << name;
        }
    }
}

// A safetensors file whose header length is not a multiple of 4 (as the
// hub's GPT-2 files are) has every tensor off its alignment: each is copied
// once out of the mapping into the checkpoint's own memory, on a cache
// line, with the same values as the aligned file's.
TEST(Safetensors, TensorsOffTheirAlignmentAreCopiedWithTheirValues) {
    TempDir dir;
    fs::copy(fixture("models/tiny"), dir.path(), fs::copy_options::recursive);
    const std::string bytes = read_file(fixture("models/tiny/model.safetensors"));
    uint64_t header = 0;
    for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // The blank goes between the header and the data, moving every tensor by one byte in the file.
    // The data_offsets need no change because they count from the data area, and JSON allows
    // trailing white space.
    std::string shifted = bytes.substr(0, 8 + header) + " " + bytes.substr(8 + header);  // JSON with a trailing blank
    // The stored length must grow with the blank. Left as it was, the blank would count as the
    // first data byte and each tensor would be read one byte too early.
    for (int i = 0; i < 8; ++i) shifted[static_cast<std::size_t>(i)] = static_cast<char>((header + 1) >> (8 * i) & 0xff);
    dir.write("model.safetensors", shifted);
    const Checkpoint aligned = load_checkpoint(fixture("models/tiny"));
    const Checkpoint moved = load_checkpoint(dir.path());
    ASSERT_EQ(moved.tensors.size(), aligned.tensors.size());
    ASSERT_TRUE(moved.mapping);
    for (const auto& [name, t] : moved.tensors) {
        // Together with the equal counts above, finding each name in the aligned checkpoint means
        // that both hold the same set of names.
        ASSERT_EQ(aligned.tensors.count(name), 1u) << name;
        EXPECT_TRUE(at::equal(t, aligned.tensors.at(name))) << name;
        const auto* p = static_cast<const uint8_t*>(t.data_ptr());
        EXPECT_FALSE(p >= moved.mapping->data() && p < moved.mapping->data() + moved.mapping->size()) << name;
        // The first and the last byte are both looked up, so the whole tensor has to lie in the
        // checkpoint's own memory.
        EXPECT_TRUE(moved.copies && moved.copies->holds(p) && moved.copies->holds(p + t.nbytes() - 1)) << name;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kTensorAlignment, 0u) << name;
    }
    // The counterpart: the aligned file needs no copies, so that memory is not even created.
    EXPECT_FALSE(aligned.copies);
}

using namespace std::string_literals;

// A legacy file is a run of pickles, each ended by a "." opcode: magic number, version, system
// information, then the main one with the state dict. The first three must be acceptable, or a
// case would be refused before its own pickle is reached. The s suffix keeps zero bytes in a
// literal, where a plain C string would end at the first.
std::string legacy_with_main_pickle(const std::string& main) {
    const std::string magic = "\x80\x02\x8a\x0a" "\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19" "."s;
    const std::string version = "\x80\x02" "M\xe9\x03" "."s;
    const std::string sys_info = "\x80\x02" "}."s;
    return magic + version + sys_info + main;
}

struct PickleCase {
    const char* name;
    std::string bytes;
    const char* message;
};
void PrintTo(const PickleCase& c, std::ostream* os) { *os << c.name; }

class BadPickle : public ::testing::TestWithParam<PickleCase> {};

// Besides its reason, each refusal must name the file, here the "w.bin" passed in by the caller.
TEST_P(BadPickle, RefusedWithAReason) {
    try {
        parse_torch_state_dict(GetParam().bytes, "w.bin");
        FAIL() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("w.bin"), std::string::npos) << e.what();
    }
}

// A crafted file of tests/fixtures/crafted_pickles (scripts/make_crafted_pickles.py):
// one tensor over a storage of four float32 elements.
std::string crafted(const std::string& name) { return read_file(fixture("crafted_pickles/" + name + ".bin")); }

// The literals are split because a hex escape swallows any hex digits after it: "\x02" followed
// directly by "cos" would be read as \x02c. In offset_overflows the last element is at
// 9223370937343148032 + 1 x 1099511627776 = 2^63, one more than a signed 64-bit integer holds. In
// beyond_storage the elements are numbered 0 to 3, so reaching element 4 is already outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPickle,
    ::testing::Values(
        PickleCase{"forbidden_global", legacy_with_main_pickle("\x80\x02" "cos\nsystem\n" "X\x02\x00\x00\x00" "ls" "\x85" "R."s),
                   "'os.system', which a state dict never needs"},
        PickleCase{"forbidden_stack_global", legacy_with_main_pickle("\x8c\x08" "builtins" "\x8c\x04" "eval" "\x93."s),
                   "'builtins.eval'"},
        PickleCase{"call_of_a_string", legacy_with_main_pickle("X\x01\x00\x00\x00" "a)R."s), "not an accepted global"},
        PickleCase{"list_is_no_state_dict", legacy_with_main_pickle("]."s) + "\x80\x02]."s, "does not hold a state dict"},
        PickleCase{"unknown_opcode", legacy_with_main_pickle("0."s), "unsupported pickle opcode"},
        PickleCase{"pop_empty", legacy_with_main_pickle("a."s), "empty stack"},
        PickleCase{"memo_unset", legacy_with_main_pickle("h\x05."s), "never stored"},
        PickleCase{"no_magic", "\x80\x02K\x01."s, "neither a zip archive nor a legacy"},
        PickleCase{"nothing", ""s, "ends early"},
        // The storage offset, size and stride of a view: every sum and
        // product that would wrap is refused, naming the tensor.
        PickleCase{"offset_overflows", crafted("offset_overflows"),
                   "tensor 'transformer.h.0.ln_1.bias' (storage offset 9223370937343148032, size [2], stride "
                   "[1099511627776]) lies outside its storage of 4 elements"},
        PickleCase{"offset_wraps_before_storage", crafted("offset_wraps_before_storage"),
                   "(storage offset 9223372036854775807, size [2], stride [1]) lies outside its storage of 4 elements"},
        PickleCase{"stride_product_overflows", crafted("stride_product_overflows"),
                   "stride [1099511627776]) lies outside its storage of 4 elements"},
        PickleCase{"beyond_storage", crafted("beyond_storage"),
                   "lies outside its storage of 4 elements (it reaches element 4)"},
        PickleCase{"repeats_elements", crafted("repeats_elements"),
                   "has 1073741824 elements, more than its storage of 4 holds"},
        PickleCase{"empty_beyond_storage", crafted("empty_beyond_storage"),
                   "starts beyond the end of its storage of 4 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty view may start where its storage ends (a slice at the end).
TEST(TorchPickle, EmptyViewAtTheEndOfItsStorageLoads) {
    const auto tensors = parse_torch_state_dict(crafted("empty_at_end"), "w.bin");
    ASSERT_EQ(tensors.count("transformer.h.0.ln_1.bias"), 1u);
    EXPECT_EQ(tensors.at("transformer.h.0.ln_1.bias").sizes(), (std::vector<int64_t>{0}));
}

// Found by the fuzzer: tearing down containers nested a hundred thousand
// deep overflowed the stack.
TEST(TorchPickle, DeeplyNestedContainersAreRefusedWithoutCrashing) {
    const std::size_t depth = 200000;
    // Each "]" pushes an empty list and each "a" appends the top list to the one below. 200000
    // lists need 199999 appends to become a single nested one; one more would find the stack
    // empty.
    const std::string nested = std::string(depth, ']') + std::string(depth - 1, 'a') + ".";
    // The short pickle at the end is the list of storage keys that follows the main pickle in a
    // legacy file, empty here. Any ModelError will do: the point is that the error can be caught,
    // while a stack overflow would end the whole test program.
    EXPECT_THROW(parse_torch_state_dict(legacy_with_main_pickle(nested) + "\x80\x02]."s, "w.bin"), ModelError);
}

TEST(TorchPickle, TruncatedFilesFailClearly) {
    for (const char* dir : {"models/tiny_zip", "models/tiny_legacy"}) {
        const std::string bytes = read_file(fixture(std::string(dir) + "/pytorch_model.bin"));
        // The cuts fall at the very start, early on, in the middle and just before the end. Losing
        // the last 10 bytes breaks the zip's closing directory record, and in the legacy file the
        // data of the last storage.
        for (std::size_t keep : {std::size_t{3}, std::size_t{40}, bytes.size() / 2, bytes.size() - 10}) {
            EXPECT_THROW(parse_torch_state_dict(bytes.substr(0, keep), "w.bin"), ModelError) << dir << " " << keep;
        }
    }
}

TEST(TorchPickle, ZipWithoutItsRecords) {
    std::string bytes = read_file(fixture("models/tiny_zip/pytorch_model.bin"));
    // Turns "data.pkl" into "data.pkx" wherever it occurs, since a zip names a record both in
    // front of its data and in the directory at the end. The length stays the same, so the
    // archive's offsets remain valid and just the name is no longer found.
    for (auto at = bytes.find("data.pkl"); at != std::string::npos; at = bytes.find("data.pkl", at + 1)) bytes[at + 7] = 'x';
    try {
        parse_torch_state_dict(bytes, "w.bin");
        FAIL() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("w.bin"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace plumaris
