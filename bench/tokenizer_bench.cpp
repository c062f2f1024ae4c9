// Tokenizer throughput on one core:
//   plumaris-tokenizer-bench [CORPUS]
//     WordPiece on a real Chinese corpus (default: Debian's fortunes-zh)
//   plumaris-tokenizer-bench --bpe MODEL_DIR [TEXT]
//     the tokenizer of a model directory (GPT-2's vocab.json and merges.txt,
//     for instance tests/fixtures/gpt2_tokenizer) on English prose (default:
//     /usr/share/common-licenses/GPL-3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "chinese_vocab.h"
#include "load_tokenizer.h"
#include "tokenization_bert.h"

using namespace plumaris;

namespace {

bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    for (std::string line; std::getline(buffer, line);) lines.push_back(line);
    return true;
}

// Each pass is timed on its own: on a shared machine the best pass shows
// the tokenizer's own speed, the median what a busy machine gives.
std::vector<double> time_passes(int passes, const std::function<void()>& pass) {
    std::vector<double> seconds;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
}

int wordpiece(const std::string& corpus) {
    std::vector<std::string> lines;
    if (!read_lines(corpus, lines)) {
        std::fprintf(stderr, "Cannot read %s (Debian package fortunes-zh)\n", corpus.c_str());
        return 1;
    }
    const auto vocab_path = std::filesystem::temp_directory_path() / "plumaris-bench-vocab.txt";
    bench::write_lines(vocab_path.string(), bench::chinese_vocab(21128));
    const BertTokenizer tokenizer(vocab_path.string());

    constexpr int kPasses = 10;
    std::size_t bytes = 0, tokens = 0, skipped = 0;
    auto seconds = time_passes(kPasses, [&] {
        bytes = tokens = skipped = 0;
        for (const auto& line : lines) {
            try {
                tokens += tokenizer.convert_tokens_to_ids(tokenizer.tokenize(line)).size();
                bytes += line.size() + 1;
            } catch (const std::exception&) {
                ++skipped;  // a corpus may have lines that are not UTF-8
            }
        }
    });
    std::sort(seconds.begin(), seconds.end());
    const double mb = bytes / 1e6;
    std::printf("corpus: %s (%zu lines, %zu not UTF-8)\n", corpus.c_str(), lines.size(), skipped);
    std::printf("%d passes of %.2f MB into %zu tokens each, one core\n", kPasses, mb, tokens);
    std::printf("best pass %.3f s: %.1f MB/s; median pass %.3f s: %.1f MB/s\n", seconds.front(), mb / seconds.front(),
                seconds[kPasses / 2], mb / seconds[kPasses / 2]);
    return 0;
}

// The whole text at once, as a prompt or a training document is encoded;
// the first pass meets every word for the first time, the later ones find
// them in the tokenizer's cache.
int model_tokenizer(const std::string& model_dir, const std::string& path) {
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) {
        std::fprintf(stderr, "Cannot read %s\n", path.c_str());
        return 1;
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    std::unique_ptr<Tokenizer> tokenizer;
    const double load = time_passes(1, [&] { tokenizer = load_tokenizer(model_dir); }).front();
    std::size_t tokens = 0;
    std::vector<int64_t> ids;
    const double cold = time_passes(1, [&] { tokens = tokenizer->encode(text).size(); }).front();
    constexpr int kPasses = 10;
    auto warm = time_passes(kPasses, [&] { ids = tokenizer->encode(text); });
    std::string decoded;
    auto decode = time_passes(kPasses, [&] { decoded = tokenizer->decode(ids); });
    std::sort(warm.begin(), warm.end());
    std::sort(decode.begin(), decode.end());
    std::printf("text: %s (%.1f KB), %s tokenizer of %s (loaded in %.0f ms): %zu tokens, decoded %s\n", path.c_str(),
                text.size() / 1e3, tokenizer_kind_name(tokenizer->kind()), model_dir.c_str(), load * 1e3, tokens,
                decoded == text ? "byte for byte" : "DIFFERENTLY");
    std::printf("encode, one core: first pass %.0f tokens/s; best of %d later passes %.0f tokens/s (%.1f MB/s), "
                "median %.0f tokens/s\n",
                tokens / cold, kPasses, tokens / warm.front(), text.size() / 1e6 / warm.front(),
                tokens / warm[kPasses / 2]);
    std::printf("decode, one core: best of %d passes %.0f tokens/s\n", kPasses, tokens / decode.front());
    return decoded == text ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 2 && std::strcmp(argv[1], "--bpe") == 0) {
            return model_tokenizer(argv[2], argc > 3 ? argv[3] : "/usr/share/common-licenses/GPL-3");
        }
        return wordpiece(argc > 1 ? argv[1] : "/usr/share/games/fortunes/chinese.u8");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
