/*
 * Builds a model directory out of sight and puts it in place as a whole. The constructor checks
 * the target and makes a staging directory beside it; the caller fills that and then calls
 * install(). If install() is not reached or throws, the destructor deletes the staging directory
 * and its contents.
 */
#include "output_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "hub_error.h"

namespace plumaris::train {
namespace fs = std::filesystem;

const hub::ModelWriter& trainer_writer() {
    static const hub::ModelWriter writer{
        "plumaris-train",
        {"config.json", "model.safetensors", "vocab.txt", "vocab.json", "merges.txt", "tokenizer.json", "README.md"},
        [](const fs::path& dir) {
            // The status is that of the entry itself, so a README.md that is a symbolic link does
            // not count as the mark.
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(dir / "README.md", ec))) return false;
            std::ifstream in(dir / "README.md", std::ios::binary);
            std::string first;
            std::getline(in, first);
            return first == kReadmeTitle;
        },
        "a model directory it wrote (config.json, model.safetensors, its tokenizer's files and a README.md it "
        "wrote, nothing else)"};
    return writer;
}

OutputDirectory::OutputDirectory(const std::string& out) : target_(hub::resolve_target(out)) {
    // Comes before anything is created, so a refusal leaves the disk as it was.
    hub::check_replaceable(target_, trainer_writer());
    fs::create_directories(target_.parent_path());
    std::string name = (target_.parent_path() / ("." + target_.filename().string() + ".train-XXXXXX")).string();
    // mkdtemp replaces the X's inside name itself, which therefore holds the real path afterwards.
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("Cannot create a directory beside " + target_.string() + " to build the model in: " +
                                 std::strerror(errno));
    }
    staging_ = name;
    // mkdtemp makes it private; the model gets the mode a new directory of
    // this user's would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(staging_.c_str(), 0777 & ~mask);
}

OutputDirectory::~OutputDirectory() {
    if (installed_) return;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

void OutputDirectory::install() {
    hub::install_directory(staging_, target_, hub::InstallMethod::Exchange, trainer_writer());
    installed_ = true;
}

}  // namespace plumaris::train
