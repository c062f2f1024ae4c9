// Paths of the committed test fixtures and a scratch directory helper.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace plumaris::testing {

// PLUMARIS_FIXTURES must be defined as a string by the build.
inline std::string fixture(const std::string& relative) { return std::string(PLUMARIS_FIXTURES) + "/" + relative; }

// Owns one scratch directory and deletes it with its contents on destruction; copying is disabled
// because two owners would delete the same directory.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        // The process id separates concurrent test programs, the counter separates directories
        // within one.
        path_ = std::filesystem::temp_directory_path() /
                ("plumaris-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // name may contain subdirectories. The temporary stream closes at the end of its statement, so
    // the bytes are written out before the path is returned.
    std::string write(const std::string& name, const std::string& bytes) const {
        const auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string path() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace plumaris::testing
