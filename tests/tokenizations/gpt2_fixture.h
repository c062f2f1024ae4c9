// GPT-2's vocabulary and merges as committed under tests/fixtures, and the
// ids an independent reference gives for a table of texts
// (scripts/make_bpe_fixture.py).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_level_bpe.h"
#include "fixtures.h"

namespace plumaris::testing {

inline std::string gpt2_fixture(const std::string& name) { return fixture("gpt2_tokenizer/" + name); }

// One tokenizer for every test of a program: it is read-only and thread-safe.
inline const ByteLevelBpe& gpt2_tokenizer() {
    static const auto tokenizer =
        ByteLevelBpe::from_vocab_and_merges(gpt2_fixture("vocab.json"), gpt2_fixture("merges.txt"));
    return *tokenizer;
}

struct EncodingCase {
    std::string name;
    std::string text;
    std::vector<int64_t> ids;
};
inline void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

inline nlohmann::json gpt2_encodings_file() {
    const std::string text = read_file(gpt2_fixture("encodings.json"));
    if (text.empty()) throw std::runtime_error("Cannot read " + gpt2_fixture("encodings.json"));
    return nlohmann::json::parse(text);
}

inline std::vector<EncodingCase> gpt2_encodings() {
    std::vector<EncodingCase> cases;
    const nlohmann::json file = gpt2_encodings_file();
    for (const auto& c : file.at("cases")) {
        cases.push_back({c.at("name").get<std::string>(), c.at("text").get<std::string>(),
                         c.at("ids").get<std::vector<int64_t>>()});
    }
    return cases;
}

inline const EncodingCase& gpt2_encoding(const std::string& name) {
    static const std::vector<EncodingCase> cases = gpt2_encodings();
    for (const auto& c : cases) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("No case '" + name + "' in " + gpt2_fixture("encodings.json"));
}

}  // namespace plumaris::testing
