/*
 * Prints the tokens and ids of texts as JSON, one object per line. The callback first makes sure a
 * named model's vocabulary is there, then loads the tokenizer and passes either --text or each
 * line of standard input to print_tokens.
 */
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "load_tokenizer.h"
#include "named_vocabulary.h"
#include "tokenization_bert.h"
#include "tokenizer_error.h"
#include "unicode_text.h"

namespace plumaris::cli {
namespace {

// JSON escapes line breaks inside strings, so an object stays on one line whatever the text holds.
// The plain '\n' avoids a flush per line.
void print_tokens(const Tokenizer& tokenizer, const std::string& text) {
    const nlohmann::json out = {{"tokens", tokenizer.tokenize(text)}, {"ids", tokenizer.encode(text)}};
    std::cout << out.dump() << '\n';
}

}  // namespace

void add_tokenize_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("tokenize", "Print the tokens and ids of each input as one JSON object per line");
    auto vocab = std::make_shared<std::string>();
    auto text = std::make_shared<std::string>();
    cmd->add_option("--vocab", *vocab,
                    "Vocabulary file (vocab.txt), model directory (vocab.txt, or vocab.json with merges.txt), or a named model (bert-base-chinese, ...: "
                    "fetched from the hub into the cache when missing)")
        ->required();
    auto* text_option = cmd->add_option("--text", *text, "The input; without it, each line of standard input is one");
    cmd->callback([=] {
        // Only a name from the tokenizer's own table leads to the hub; any other value is taken as
        // a path and goes straight to loading.
        if (BertTokenizer::max_model_input_sizes().count(*vocab)) {
            hub::ensure_named_vocabulary(hub::HubApi(hub::HubSettings::from_environment()), *vocab);
        }
        std::unique_ptr<Tokenizer> loaded;
        try {
            loaded = has_tokenizer_beyond_vocab_txt(*vocab) ? load_tokenizer(*vocab) : BertTokenizer::from_pretrained(*vocab);
        } catch (const TokenizerError& e) {
            // The tokenizer's message, and what this command takes instead.
            const std::filesystem::path given(*vocab);
            // With an error code, a path that cannot be examined counts as holding no vocabulary,
            // instead of raising a filesystem error in place of the tokenizer's.
            std::error_code ec;
            if (std::filesystem::is_regular_file(given, ec) || std::filesystem::is_regular_file(given / "vocab.txt", ec)) {
                throw;  // there is a vocabulary: the message says what is wrong with it
            }
            throw TokenizerError(std::string(e.what()) +
                                 "\nGive --vocab a vocab.txt file, a model directory that holds one or vocab.json with "
                                 "merges.txt (plumaris-cli models lists the variants' directories), or a named model "
                                 "such as "
                                 "bert-base-chinese");
        }
        const Tokenizer& tokenizer = *loaded;
        // Tests whether the option was given, not whether it has text: --text "" prints one object
        // and does not read standard input.
        if (*text_option) {
            print_tokens(tokenizer, *text);
            return;
        }
        const std::string input(std::istreambuf_iterator<char>(std::cin), {});
        std::size_t start = 0;
        // Empty lines count, but a final line break starts no further line: "a\n\nb\n" gives "a",
        // "" and "b". Empty input prints nothing.
        for (int line = 1; start < input.size(); ++line) {
            std::size_t end = input.find('\n', start);
            if (end == std::string::npos) end = input.size();
            const std::string_view one(input.data() + start, end - start);
            // Checked line by line so that the message can name the line, counted from 1. The
            // objects of the lines before it have already been written.
            if (find_invalid_utf8(one) != std::string_view::npos) {
                throw TokenizerError("Standard input line " + std::to_string(line) + " is not valid UTF-8");
            }
            print_tokens(tokenizer, std::string(one));
            start = end + 1;
        }
        std::cout.flush();
    });
}

}  // namespace plumaris::cli
