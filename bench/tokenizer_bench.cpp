// Tokenizer throughput on a real Chinese corpus, on one core:
//   plumaris-tokenizer-bench [CORPUS]   (default: Debian's fortunes-zh)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "chinese_vocab.h"
#include "tokenization_bert.h"

using namespace plumaris;

int main(int argc, char** argv) {
    const std::string corpus = argc > 1 ? argv[1] : "/usr/share/games/fortunes/chinese.u8";
    std::ifstream in(corpus, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Cannot read %s (Debian package fortunes-zh)\n", corpus.c_str());
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(buffer, line);) lines.push_back(line);

    const auto vocab_path = std::filesystem::temp_directory_path() / "plumaris-bench-vocab.txt";
    bench::write_lines(vocab_path.string(), bench::chinese_vocab(21128));
    const BertTokenizer tokenizer(vocab_path.string());

    // Each pass is timed on its own: on a shared machine the best pass shows
    // the tokenizer's own speed, the median what a busy machine gives.
    constexpr int kPasses = 10;
    std::vector<double> seconds;
    std::size_t bytes = 0;
    std::size_t tokens = 0;
    std::size_t skipped = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        bytes = tokens = skipped = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& line : lines) {
            try {
                tokens += tokenizer.convert_tokens_to_ids(tokenizer.tokenize(line)).size();
                bytes += line.size() + 1;
            } catch (const std::exception&) {
                ++skipped;  // a corpus may have lines that are not UTF-8
            }
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double mb = bytes / 1e6;
    std::printf("corpus: %s (%zu lines, %zu not UTF-8)\n", corpus.c_str(), lines.size(), skipped);
    std::printf("%d passes of %.2f MB into %zu tokens each, one core\n", kPasses, mb, tokens);
    std::printf("best pass %.3f s: %.1f MB/s; median pass %.3f s: %.1f MB/s\n", seconds.front(), mb / seconds.front(),
                seconds[kPasses / 2], mb / seconds[kPasses / 2]);
    return 0;
}
