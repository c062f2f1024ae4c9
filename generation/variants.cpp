/*
 * Maps a variant, given by index or name, to a directory. Names go through find_variant to an
 * index, and user_variant_dir builds the user's path from the table's prefix. variant_dir prefers
 * that path if it exists and otherwise falls back to the resource directory found from the running
 * executable.
 */
#include "variants.h"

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
    // For example /usr/bin/plumaris gives /usr/share/plumaris/demo if that directory exists;
    // otherwise the executable's own directory serves.
    if (dir.filename() == "bin") {
        const fs::path installed = dir.parent_path() / "share" / "plumaris" / "demo";
        if (fs::is_directory(installed, ec)) return installed;
    }
    return dir;
}

void check_index(int index) {
    if (index < 0 || index >= MODEL_VARIANT_COUNT) {
        throw std::out_of_range("There is no model variant " + std::to_string(index));
    }
}

}  // namespace

std::string resource_path(const std::string& relative_path) {
    // Worked out once, on the first successful call; if resource_dir throws, the next call tries
    // again.
    static const fs::path base = resource_dir();
    return (base / relative_path).string();
}

std::string user_variant_dir(int index) {
    check_index(index);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // The base directory specification: a relative value is to be ignored.
    const fs::path base = (xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg)
                                                               : fs::path(home ? home : "/") / ".local" / "share";
    // Index 1 has the prefix "fight", giving <base>/plumaris/fightmodel/. The slash is added by
    // hand so callers can append a file name directly.
    return (base / "plumaris" / (std::string(MODEL_VARIANTS[index].prefix) + "model")).string() + "/";
}

std::string variant_dir(int index) {
    const std::string user = user_variant_dir(index);
    std::error_code ec;
    // The directory's existence alone decides: even an empty user directory hides the bundled
    // model.
    if (fs::is_directory(user, ec)) return user;
    return resource_path(std::string(MODEL_VARIANTS[index].prefix) + "model/");
}

std::string check_variant_name(const std::string& name) {
    if (find_variant(name) >= 0) return {};
    try {
        user_variant_dir(name);  // throws, naming the variants
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

int find_variant(const std::string& name) {
    for (int i = 0; i < MODEL_VARIANT_COUNT; ++i) {
        const std::string prefix = MODEL_VARIANTS[i].prefix;
        // The first variant's prefix is empty, so both "" and "model" find index 0.
        if (name == MODEL_VARIANTS[i].label || name == prefix || name == prefix + "model") return i;
    }
    return -1;
}

std::string user_variant_dir(const std::string& name) {
    const int index = find_variant(name);
    if (index < 0) {
        std::string names;
        for (const auto& v : MODEL_VARIANTS) names += std::string(names.empty() ? "" : ", ") + v.label;
        throw std::runtime_error("There is no variant '" + name + "': choose one of " + names);
    }
    return user_variant_dir(index);
}

}  // namespace plumaris
