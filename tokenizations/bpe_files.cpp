#include "bpe_files.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris {
namespace {
using nlohmann::json;

constexpr const char* kEndOfText = "<|endoftext|>";

std::string read_whole(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) throw TokenizerError(std::string("Cannot read the ") + what + " '" + path + "'");
    return text.str();
}

json parse_json(const std::string& path, const char* what) {
    try {
        return json::parse(read_whole(path, what));
    } catch (const json::exception& e) {
        throw TokenizerError(std::string("The ") + what + " '" + path + "' is not valid JSON: " + e.what());
    }
}

int64_t token_id(const json& value, const std::string& token, const std::string& path) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > kMaxBpeTokenId) {
        throw TokenizerError("The token '" + token + "' in '" + path + "' has the id " + value.dump() +
                             ": ids are whole numbers from 0 to " + std::to_string(kMaxBpeTokenId));
    }
    return value.get<int64_t>();
}

Vocab vocab_of(const json& object, const std::string& path, const char* where) {
    if (!object.is_object()) {
        throw TokenizerError("The vocabulary " + std::string(where) + " of '" + path +
                             "' is not a JSON object of tokens and their ids");
    }
    Vocab vocab;
    vocab.reserve(object.size());
    for (const auto& [token, id] : object.items()) vocab.emplace(token, token_id(id, token, path));
    return vocab;
}

// vocab.json read by the JSON reader's events straight into its pairs,
// without a document tree of its 50,000 entries. Anything but one object of
// ids from 0 to kMaxBpeTokenId stops it (ok() false), and the tree's
// reading then words the error.
class VocabEvents {
public:
    using Json = nlohmann::json;
    bool null() { return stop(); }
    bool boolean(bool) { return stop(); }
    bool number_integer(Json::number_integer_t v) { return v >= 0 ? id(static_cast<uint64_t>(v)) : stop(); }
    bool number_unsigned(Json::number_unsigned_t v) { return id(v); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return stop(); }
    bool string(Json::string_t&) { return stop(); }
    bool binary(Json::binary_t&) { return stop(); }
    bool start_object(std::size_t) { return depth_++ == 0 || stop(); }
    bool key(Json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return --depth_ == 0 && (done_ = true); }
    bool start_array(std::size_t) { return stop(); }
    bool end_array() { return stop(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return stop(); }

    bool ok() const { return done_ && !stopped_; }
    // The vocabulary as the tree's reading builds it. When every token and
    // every id comes once, as in any real vocabulary, the order the tokens
    // go in is never seen, and they go in as they come; else as the tree
    // puts them (a token given twice keeps its last id, the tokens go in
    // sorted), since that order decides which token an id given twice
    // spells.
    Vocab vocab() {
        std::vector<bool> seen;
        bool once = true;
        for (const auto& [token, id] : pairs_) {
            if (static_cast<std::size_t>(id) >= seen.size()) seen.resize(static_cast<std::size_t>(id) + 1);
            once = once && !seen[static_cast<std::size_t>(id)];
            seen[static_cast<std::size_t>(id)] = true;
        }
        if (once) {
            Vocab out;
            out.reserve(pairs_.size());
            std::size_t i = 0;
            while (i < pairs_.size() && out.try_emplace(std::move(pairs_[i].first), pairs_[i].second).second) ++i;
            if (i == pairs_.size()) return out;
            // A token given twice (try_emplace left pairs_[i] whole): the
            // tokens taken so far are each their only entry before it, so
            // their order among themselves does not matter below.
            std::vector<std::pair<std::string, int64_t>> all;
            all.reserve(pairs_.size());
            for (auto& entry : out) all.emplace_back(entry.first, entry.second);
            for (; i < pairs_.size(); ++i) all.push_back(std::move(pairs_[i]));
            pairs_ = std::move(all);
        }
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t unique = 0;
        for (std::size_t i = 0; i < pairs_.size(); ++i) unique += i + 1 == pairs_.size() || pairs_[i].first != pairs_[i + 1].first;
        Vocab out;
        out.reserve(unique);
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            if (i + 1 == pairs_.size() || pairs_[i].first != pairs_[i + 1].first) out.emplace(std::move(pairs_[i].first), pairs_[i].second);
        }
        return out;
    }

private:
    bool stop() {
        stopped_ = true;
        return false;
    }
    bool id(uint64_t v) {
        if (depth_ != 1 || v > static_cast<uint64_t>(kMaxBpeTokenId)) return stop();
        pairs_.emplace_back(std::move(key_), static_cast<int64_t>(v));
        return true;
    }
    int depth_ = 0;
    bool done_ = false, stopped_ = false;
    std::string key_;
    std::vector<std::pair<std::string, int64_t>> pairs_;
};

Vocab read_vocab_json(const std::string& path) {
    const std::string text = read_whole(path, "vocabulary file");
    VocabEvents events;
    json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json, true);
    if (events.ok()) return events.vocab();
    return vocab_of(parse_json(path, "vocabulary file"), path, "file");
}

MergeList read_merges_txt(const std::string& merges_txt) {
    const std::string merges = read_whole(merges_txt, "merges file");
    if (const std::size_t bad = find_invalid_utf8(merges); bad != std::string::npos) {
        throw TokenizerError("The merges file '" + merges_txt + "' is not valid UTF-8: invalid byte sequence at byte "
                             "offset " + std::to_string(bad));
    }
    return parse_merges_txt(merges, merges_txt);
}

void add_end_of_text(BpeDefinition& d) {
    const auto it = d.vocab.find(kEndOfText);
    if (it == d.vocab.end()) return;
    for (const auto& [token, id] : d.special_tokens) {
        if (token == kEndOfText) return;
    }
    d.special_tokens.emplace_back(kEndOfText, it->second);
}

MergeList merges_of(const json& list, const std::string& path) {
    if (!list.is_array()) throw TokenizerError("model.merges in '" + path + "' is not a list");
    MergeList merges;
    merges.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& m = list[i];
        if (m.is_string()) {
            const std::string pair = m.get<std::string>();
            const std::size_t space = pair.find(' ');
            if (space == 0 || space == std::string::npos || space + 1 == pair.size() ||
                pair.find(' ', space + 1) != std::string::npos) {
                throw TokenizerError("Merge " + std::to_string(i + 1) + " in '" + path +
                                     "' is not two tokens separated by one space: '" + pair + "'");
            }
            merges.emplace_back(pair.substr(0, space), pair.substr(space + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
            throw TokenizerError("Merge " + std::to_string(i + 1) + " in '" + path + "' is " + m.dump() +
                                 ": a merge is \"a b\" or [\"a\", \"b\"]");
        }
    }
    return merges;
}

bool is_empty_text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

bool is_true(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Only GPT-2's own setting is read right: its pattern, no prefix space, no
// normalizer, no word prefixes or suffixes. Any other would give other ids.
void require_gpt2_kind(const json& file, const json& model, const std::string& path) {
    const auto refuse = [&](const std::string& what) {
        throw TokenizerError("'" + path + "' is a BPE that Plumaris cannot read right: " + what +
                             ". Plumaris reads GPT-2's byte-level BPE (its pre-tokenizer \"ByteLevel\" without a "
                             "prefix space, no normalizer)");
    };
    const auto pre = file.find("pre_tokenizer");
    if (pre == file.end() || !pre->is_object() || pre->value("type", json()) != "ByteLevel") {
        refuse("its pre_tokenizer is " + (pre == file.end() ? std::string("missing") : pre->dump()));
    }
    if (is_true(*pre, "add_prefix_space")) refuse("its pre_tokenizer adds a prefix space");
    if (pre->contains("use_regex") && !is_true(*pre, "use_regex")) refuse("its pre_tokenizer does not split by the pattern");
    const auto normalizer = file.find("normalizer");
    if (normalizer != file.end() && !normalizer->is_null()) refuse("it has the normalizer " + normalizer->dump());
    if (!is_empty_text(model, "continuing_subword_prefix")) refuse("it marks word continuations");
    if (!is_empty_text(model, "end_of_word_suffix")) refuse("it marks word ends");
    if (is_true(model, "byte_fallback")) refuse("it falls back to byte tokens");
    if (is_true(model, "ignore_merges")) refuse("it takes whole words from the vocabulary before merging");
}

}  // namespace

BpeDefinition read_vocab_and_merges(const std::string& vocab_json, const std::string& merges_txt) {
    BpeDefinition d;
    // The two files are read at once; the vocabulary's error comes first,
    // as when it was read first.
    std::future<MergeList> merges = std::async(std::launch::async, [&merges_txt] { return read_merges_txt(merges_txt); });
    d.vocab = read_vocab_json(vocab_json);
    d.merges = merges.get();
    add_end_of_text(d);
    d.files = {vocab_json, merges_txt};
    return d;
}

TokenizerJson read_tokenizer_json(const std::string& path) {
    const json file = parse_json(path, "tokenizer file");
    const auto model = file.is_object() ? file.find("model") : file.end();
    if (model == file.end() || !model->is_object()) {
        throw TokenizerError("The tokenizer file '" + path + "' has no \"model\" object");
    }
    TokenizerJson out;
    const auto type = model->find("type");
    if (type != model->end() && type->is_string()) {
        out.model_type = type->get<std::string>();
    } else if (model->contains("merges")) {
        out.model_type = "BPE";  // files written before the type was recorded
    } else {
        throw TokenizerError("The tokenizer file '" + path + "' does not say which kind of model it is (model.type)");
    }
    if (out.model_type != "BPE") return out;

    require_gpt2_kind(file, *model, path);
    BpeDefinition& d = out.bpe;
    d.vocab = vocab_of(model->value("vocab", json()), path, "model.vocab");
    d.merges = merges_of(model->value("merges", json::array()), path);
    const auto added = file.find("added_tokens");
    if (added != file.end() && added->is_array()) {
        for (const json& token : *added) {
            const auto content = token.find("content");
            const auto id = token.find("id");
            if (!token.is_object() || content == token.end() || !content->is_string() || id == token.end()) {
                throw TokenizerError("An entry of added_tokens in '" + path + "' lacks its content or id: " +
                                     token.dump());
            }
            const std::string text = content->get<std::string>();
            if (text.empty()) throw TokenizerError("An entry of added_tokens in '" + path + "' is empty");
            d.special_tokens.emplace_back(text, token_id(*id, text, path));
        }
    }
    add_end_of_text(d);
    d.files = {path};
    return out;
}

}  // namespace plumaris
