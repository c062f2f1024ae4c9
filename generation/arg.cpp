#include "arg.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace plumaris {
namespace fs = std::filesystem;
namespace {

fs::path resource_dir() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the program's own directory: " + ec.message());
    const fs::path dir = exe.parent_path();
    if (dir.filename() == "bin") {
        const fs::path installed = dir.parent_path() / "share" / "plumaris";
        if (fs::is_directory(installed, ec)) return installed;
    }
    return dir;
}

}  // namespace

std::string resource_path(const std::string& relative_path) {
    static const fs::path base = resource_dir();
    return (base / relative_path).string();
}

Arg::Arg() {
    ::setenv("CUDA_VISIBLE_DEVICES", "0", 1);
    length = 200;
    batch_size = 1;
    nsamples = 4;
    temperature = 1;
    topk = 8;
    topp = 0;
    repetition_penalty = 1.0;
    select(0);
    prefix = "星辰中我们再次哭泣";
    fast_pattern = false;
}

void Arg::select(int index) {
    if (index < 0 || index >= MODEL_VARIANT_COUNT) {
        throw std::out_of_range("There is no model variant " + std::to_string(index));
    }
    const std::string prefix_dir = std::string(MODEL_VARIANTS[index].prefix) + "model/";
    tokenizer_path = resource_path(prefix_dir + "vocab.txt");
    model_path = resource_path(prefix_dir);
}

}  // namespace plumaris
