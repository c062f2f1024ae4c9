/*
 * Turns text files into the id stream a model trains on. Files are split into documents of lines,
 * with colour codes stripped and UTF-8 checked. For WordPiece, those documents also yield a
 * vocabulary, which the caller must store and load as a tokenizer before encoding. Encoding then
 * flattens the documents into one vector, with a marker id at the start of each so that the
 * boundaries survive.
 */
#include "corpus.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "basic_tokenizer.h"
#include "tokenization_bert.h"
#include "tokenizer.h"
#include "unicode_text.h"

namespace plumaris::train {
namespace {

// Drops ANSI escape sequences such as "\x1b[1;31m".
std::string strip_escapes(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // An escape byte without a following "[" is kept as ordinary text.
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            // Skips to the sequence's final byte, '@' to '~'; the loop's own ++i then steps over
            // it. In "\x1b[1;31mHi" the scan starts at index 2, stops at the 'm' at 6, and copying
            // resumes with 'H' at 7. A sequence that never ends drops the rest of the line.
            i += 2;
            while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
            continue;
        }
        out += line[i];
    }
    return out;
}

}  // namespace

Corpus read_corpus(const std::vector<std::string>& files) {
    Corpus corpus;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read the corpus file '" + file + "'");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // A file of nothing but blanks and "%" signs would give no document, so it counts as empty
        // too.
        if (text.find_first_not_of(" \t\r\n%") == std::string::npos) {
            throw std::runtime_error("The corpus file '" + file + "' is empty");
        }
        // Checked on the whole file, so the offset in the message is the file's own.
        const std::size_t bad = find_invalid_utf8(text);
        if (bad != std::string::npos) {
            throw std::runtime_error("The corpus file '" + file + "' is not valid UTF-8 (byte offset " + std::to_string(bad) + ")");
        }
        corpus.bytes += text.size();
        std::vector<std::string> doc;
        int empty_run = 0;
        // Ends the current document. With no lines collected it does nothing, so repeated
        // separators create no empty documents.
        auto close = [&] {
            while (!doc.empty() && doc.back().empty()) doc.pop_back();
            if (!doc.empty()) corpus.documents.push_back(std::move(doc));
            // A moved-from vector has no specified content; clearing it makes it usable for the
            // next document.
            doc.clear();
        };
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Stripped before the tests below, so a line of colour codes alone counts as empty and
            // a coloured "%" still separates.
            line = strip_escapes(line);
            if (line == "%") {
                close();
                continue;
            }
            // Lines of spaces or tabs count as empty. "a", "", "b" stays one document of three
            // lines; a second empty line in between makes two documents.
            empty_run = line.find_first_not_of(" \t") == std::string::npos ? empty_run + 1 : 0;
            if (empty_run >= 2) {
                close();
                continue;
            }
            if (doc.empty() && empty_run > 0) continue;
            doc.push_back(line);
        }
        // The end of a file ends its document, so no document spans two files.
        close();
    }
    return corpus;
}

std::vector<std::string> build_vocab(const Corpus& corpus, int min_count) {
    // A token's position becomes its id: train_model writes the list one token per line and copies
    // embedding rows by index.
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    std::vector<std::string> fixed;
    // Gives 68 single characters and 36 "##" pieces, so with the five special tokens the pieces
    // learned from the corpus start at index 109.
    for (char c = '!'; c <= '~'; ++c) {
        if (c >= 'A' && c <= 'Z') continue;  // lower-cased by the tokenizer
        fixed.emplace_back(1, c);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) fixed.push_back(std::string("##") + c);
    }
    vocab.insert(vocab.end(), fixed.begin(), fixed.end());

    const BasicTokenizer basic;
    std::map<std::string, int64_t> counts;
    for (const auto& doc : corpus.documents) {
        for (const auto& line : doc) {
            for (const auto& token : basic.tokenize(utf8_to_u32(line))) {
                // The token "cat" counts "c", "##a" and "##t".
                for (std::size_t i = 0; i < token.size(); ++i) {
                    std::string piece = i == 0 ? "" : "##";
                    append_utf8(piece, token[i]);
                    ++counts[piece];
                }
            }
        }
    }
    std::vector<std::pair<std::string, int64_t>> seen(counts.begin(), counts.end());
    // The map yields pieces in key order and the stable sort keeps that order among equal counts,
    // so the same corpus gives the same ids.
    std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [piece, count] : seen) {
        // Counts are descending, so every later piece is too rare as well. The fixed pieces are
        // exempt from min_count.
        if (count < min_count) break;
        if (std::find(fixed.begin(), fixed.end(), piece) == fixed.end()) vocab.push_back(piece);
    }
    return vocab;
}

std::vector<int64_t> encode(const Corpus& corpus, const Tokenizer& tokenizer) {
    std::vector<int64_t> ids;
    if (tokenizer.kind() == TokenizerKind::ByteLevelBpe) {
        const auto end_of_text = tokenizer.end_of_text_id();
        if (!end_of_text) {
            throw std::runtime_error("The vocabulary " + tokenizer.source() +
                                     " has no \"<|endoftext|>\" to separate the corpus' documents");
        }
        for (const auto& doc : corpus.documents) {
            ids.push_back(*end_of_text);
            std::string text;
            // The lines are joined before encoding, so the tokenizer sees the breaks as part of
            // the text.
            for (std::size_t i = 0; i < doc.size(); ++i) text += (i > 0 ? "\n" : "") + doc[i];
            for (const int64_t id : tokenizer.encode(text)) ids.push_back(id);
        }
        return ids;
    }
    // WordPiece vocabularies come from vocab.txt, read as BertTokenizer.
    const auto& bert = dynamic_cast<const BertTokenizer&>(tokenizer);
    const int64_t cls = bert.convert_tokens_to_ids("[CLS]");
    const int64_t sep = bert.convert_tokens_to_ids("[SEP]");
    for (const auto& doc : corpus.documents) {
        ids.push_back(cls);
        for (std::size_t i = 0; i < doc.size(); ++i) {
            // Lines "a", "", "b" give two adjacent separators, which preserves the empty line.
            if (i > 0) ids.push_back(sep);
            for (int64_t id : bert.convert_tokens_to_ids(bert.tokenize(doc[i]))) ids.push_back(id);
        }
    }
    return ids;
}

}  // namespace plumaris::train
