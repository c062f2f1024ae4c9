/*
 * Turns text into WordPiece tokens and ids and back, over one vocabulary that is read at
 * construction and stays constant. encode tokenizes through the base class, for which _tokenize
 * supplies the basic and WordPiece stages, then maps the tokens to ids; decode looks up each id's
 * spelling and joins the pieces. from_pretrained settles the vocabulary path and the lower-casing
 * option before it calls the constructor, which builds the lookup tables that the const methods
 * share. A token without an id falls back to the unknown token in conversion, but not in
 * token_to_id.
 */
#include "tokenization_bert.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "char_classes.h"
#include "tokenizer_error.h"
#include "tokenizer_log.h"
#include "unicode_text.h"

namespace plumaris {
namespace fs = std::filesystem;

// save_vocabulary and from_pretrained read the file name back with at("vocab_file"), which throws
// if that key is renamed.
const std::map<std::string, std::string> VOCAB_FILES_NAMES = {{"vocab_file", "vocab.txt"}};

namespace {

// Both maps below are built from this list, and from_pretrained takes a name as a named model only
// if it is here. A new entry must contain "-cased" if its model is cased, since that substring
// decides the lower-casing.
const char* const kNamedModels[] = {
    "bert-base-uncased",
    "bert-large-uncased",
    "bert-base-cased",
    "bert-large-cased",
    "bert-base-multilingual-uncased",
    "bert-base-multilingual-cased",
    "bert-base-chinese",
    "bert-base-german-cased",
    "bert-large-uncased-whole-word-masking",
    "bert-large-cased-whole-word-masking",
    "bert-large-uncased-whole-word-masking-finetuned-squad",
    "bert-large-cased-whole-word-masking-finetuned-squad",
    "bert-base-cased-finetuned-mrpc",
};

std::map<std::string, std::string> named_vocab_locations() {
    std::map<std::string, std::string> out;
    for (const char* name : kNamedModels) {
        // No network is assumed: a named model's vocabulary lives in the local
        // cache, at this path below the cache directory.
        out[name] = std::string("plumaris/vocab/") + name + "/vocab.txt";
    }
    return out;
}

// Besides giving the sizes, the keys of this map are the test for a named model in
// from_pretrained.
std::map<std::string, int> named_input_sizes() {
    std::map<std::string, int> out;
    for (const char* name : kNamedModels) out[name] = 512;
    return out;
}

// Returns its argument so that the constructor can call it in the initializer list, ahead of
// load_vocab: a missing file or a directory then gets this message. The error_code overload keeps
// filesystem exceptions from escaping in its place.
std::string require_vocab_file(const std::string& vocab_file) {
    std::error_code ec;
    if (!fs::is_regular_file(vocab_file, ec)) {
        throw TokenizerError("Can't find a vocabulary file at path '" + vocab_file +
                             "'. To load the vocabulary from a Google pretrained model use `tokenizer = "
                             "BertTokenizer.from_pretrained(PRETRAINED_MODEL_NAME)`");
    }
    return vocab_file;
}

// Ids are line numbers, so no two tokens share one and emplace drops nothing. A repeated token
// leaves a hole: found at ids 3 and 7 it keeps 7, and 3 has no entry here.
std::unordered_map<int64_t, std::string> invert(const Vocab& vocab) {
    std::unordered_map<int64_t, std::string> out;
    out.reserve(vocab.size());
    for (const auto& [token, id] : vocab) out.emplace(id, token);
    return out;
}

}  // namespace

// These paths repeat the layout that named_model_cache_dir builds, which is the one
// from_pretrained follows; change both together.
const std::map<std::string, std::map<std::string, std::string>> PRETRAINED_VOCAB_FILES_MAP = {
    {"vocab_file", named_vocab_locations()}};
const std::map<std::string, int> PRETRAINED_POSITIONAL_EMBEDDINGS_SIZES = named_input_sizes();

// Members are initialized in the order the header declares them, and the later ones use the
// earlier: ids_to_tokens and vocab_index need vocab, and wordpiece_tokenizer needs both vocab and
// vocab_index. basic_tokenizer stays null when the basic stage is off.
BertTokenizer::BertTokenizer(const std::string& file, const BertTokenizerOptions& options)
    : TokenizerBase(options.special),
      vocab_file(require_vocab_file(file)),
      vocab(load_vocab(file)),
      ids_to_tokens(invert(vocab)),
      vocab_index(std::make_shared<const VocabIndex>(vocab)),
      do_basic_tokenize(options.do_basic_tokenize),
      basic_tokenizer(options.do_basic_tokenize
                          ? std::make_unique<BasicTokenizer>(options.do_lower_case.value_or(true), options.never_split,
                                                             options.tokenize_chinese_chars)
                          : nullptr),
      wordpiece_tokenizer(vocab, vocab_index, special_.unk_token) {
    // Holes make this differ from the size less one: tokens at ids 0, 1 and 3 give a vocab_size of
    // 3 and a max_id of 3.
    for (const auto& [token, id] : vocab) max_id_ = std::max(max_id_, id);
    unk_id_ = vocab_index->id(special_.unk_token);
    // The basic stage keeps its own list and the special tokens whole; the
    // union is made once here rather than at every call.
    if (basic_tokenizer) special_u32_ = basic_tokenizer->never_split;
    for (const auto& token : all_special_tokens()) special_u32_.insert(utf8_to_u32(token, "special token"));
}

std::vector<std::string> BertTokenizer::_tokenize(const std::u32string& text) const {
    std::vector<std::string> pieces;
    // Tested first because basic_tokenizer is null in this mode. WordPiece then receives the whole
    // text, and special_u32_ plays no part.
    if (!do_basic_tokenize) {
        wordpiece_tokenizer.tokenize(text, pieces);
        return pieces;
    }
    BasicTokens tokens;
    basic_tokenizer->tokenize_keeping(text, special_u32_, tokens);
    pieces.reserve(tokens.size());
    // A basic token holds no white space: it is one word.
    for (std::size_t i = 0; i < tokens.size(); ++i) wordpiece_tokenizer.tokenize_word(tokens[i], pieces);
    return pieces;
}

// Tries the token's own id, then the unknown token's, and throws only when the vocabulary has
// neither.
int64_t BertTokenizer::_convert_token_to_id(const std::string& token) const {
    if (const int64_t id = vocab_index->id(token); id >= 0) return id;
    if (unk_id_ >= 0) return unk_id_;
    throw TokenizerError("The token '" + token + "' is not in the vocabulary '" + vocab_file + "', which has no '" +
                         special_.unk_token + "' token to stand for it");
}

std::string BertTokenizer::_convert_id_to_token(int64_t index) const {
    const auto it = ids_to_tokens.find(index);
    return it != ids_to_tokens.end() ? it->second : special_.unk_token;
}

// Joins with spaces, then deletes each " ##", so "un", "##aff", "##able" become "un ##aff ##able"
// and then "unaffable". A "##" on the first token stays, having no space before it. Working by
// bytes cannot split a character, as the pattern is ASCII.
std::string BertTokenizer::convert_tokens_to_string(const std::vector<std::string>& tokens) const {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += tokens[i];
    }
    std::string out;
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, 3, " ##") == 0) {
            i += 3;
        } else {
            out += joined[i++];
        }
    }
    return u32_to_utf8(strip_split_whitespace(utf8_to_u32(out)));
}

std::vector<int64_t> BertTokenizer::encode(const std::string& text) const {
    return convert_tokens_to_ids(TokenizerBase::tokenize(text));
}

std::string BertTokenizer::decode(const std::vector<int64_t>& ids) const {
    return convert_tokens_to_string(convert_ids_to_tokens(ids));
}

std::optional<int64_t> BertTokenizer::token_to_id(const std::string& token) const {
    const int64_t id = vocab_index->id(token);
    return id >= 0 ? std::optional<int64_t>(id) : std::nullopt;
}

std::optional<int64_t> BertTokenizer::unknown_id() const {
    return unk_id_ >= 0 ? std::optional<int64_t>(unk_id_) : std::nullopt;
}

// Special tokens that the vocabulary lacks are left out, so the result may be shorter than the
// list of tokens, or empty.
std::vector<int64_t> BertTokenizer::special_ids() const {
    std::vector<int64_t> ids;
    for (const auto& token : all_special_tokens()) {
        if (const int64_t id = vocab_index->id(token); id >= 0) ids.push_back(id);
    }
    return ids;
}

std::tuple<std::string> BertTokenizer::save_vocabulary(const std::string& vocab_path) const {
    std::error_code ec;
    const std::string target =
        fs::is_directory(vocab_path, ec) ? (fs::path(vocab_path) / VOCAB_FILES_NAMES.at("vocab_file")).string() : vocab_path;
    // Sorts by id, since the hash map has no useful order. The pointers refer to keys of vocab,
    // which is const and outlives this call.
    std::map<int64_t, const std::string*> by_id;
    for (const auto& [token, id] : vocab) by_id.emplace(id, &token);

    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw TokenizerError("Cannot write vocabulary file '" + target + "'");
    int64_t index = 0;
    for (const auto& [id, token] : by_id) {
        // Moving index up to id gives one warning per gap: ids 0, 1, 3, 4 warn at 3 and not again
        // at 4.
        if (id != index) {
            tokenizer_logger()->warn(
                "Saving vocabulary to {}: vocabulary indices are not consecutive. Please check that the vocabulary "
                "is not corrupted!",
                target);
            index = id;
        }
        out << *token << '\n';
        ++index;
    }
    // Buffered output may fail only when it reaches the file, so the stream is flushed before its
    // state is checked.
    out.flush();
    if (!out) throw TokenizerError("Cannot write vocabulary file '" + target + "'");
    return {target};
}

std::string BertTokenizer::named_model_cache_dir(const std::string& name) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_CACHE_HOME counts as unset. Without HOME the path starts at the working
    // directory.
    const fs::path base = (xdg && *xdg) ? fs::path(xdg) : fs::path(home ? home : ".") / ".cache";
    return (base / "plumaris" / "vocab" / name).string();
}

std::unique_ptr<BertTokenizer> BertTokenizer::from_pretrained(const std::string& name_or_path,
                                                              BertTokenizerOptions options) {
    // Names are matched before paths, so a local directory called "bert-base-uncased" is not read
    // under that bare name.
    const bool named = PRETRAINED_POSITIONAL_EMBEDDINGS_SIZES.count(name_or_path) != 0;
    if (named) {
        // The hyphen matters: "uncased" contains "cased" but not "-cased". "bert-base-chinese" has
        // neither and is treated as uncased.
        const bool cased = name_or_path.find("-cased") != std::string::npos;
        // An absent option counts as true, so a cased model loaded with defaults warns and
        // switches to false. For an uncased model only an explicit false is overridden.
        if (cased && options.do_lower_case.value_or(true)) {
            tokenizer_logger()->warn(
                "The pre-trained model you are loading is a cased model but you have not set `do_lower_case` to "
                "False. We are setting `do_lower_case=False` for you but you may want to check this behavior.");
            options.do_lower_case = false;
        } else if (!cased && options.do_lower_case.has_value() && !*options.do_lower_case) {
            tokenizer_logger()->warn(
                "The pre-trained model you are loading is an uncased model but you have set `do_lower_case` to "
                "False. We are setting `do_lower_case=True` for you but you may want to check this behavior.");
            options.do_lower_case = true;
        }
    }
    const std::string file_name = VOCAB_FILES_NAMES.at("vocab_file");
    std::error_code ec;
    std::string vocab_file;
    if (named) {
        vocab_file = (fs::path(named_model_cache_dir(name_or_path)) / file_name).string();
        // Checked here so that the message can name the cache path to fill; other paths are left
        // to the constructor's check.
        if (!fs::is_regular_file(vocab_file, ec)) {
            throw TokenizerError("The vocabulary of the named model '" + name_or_path +
                                 "' is not in the local cache: save that model's vocab.txt as '" + vocab_file + "'");
        }
    } else if (fs::is_directory(name_or_path, ec)) {
        vocab_file = (fs::path(name_or_path) / file_name).string();
    } else {
        vocab_file = name_or_path;
    }
    return std::make_unique<BertTokenizer>(vocab_file, options);
}

}  // namespace plumaris
