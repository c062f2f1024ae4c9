/*
 * Settles which directory a model goes to, refuses to replace what the writing program did not
 * make, and swaps a finished staging directory into place. The refusal rests on a ModelWriter: its
 * mark must be present and every entry must bear one of its file names. Callers resolve the target
 * first, because the later checks do not follow symbolic links. install_directory repeats the
 * check before it moves anything.
 */
#include "model_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hub_error.h"
#include "printable.h"
#include "source_record.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

// A few of `names`, for a message.
std::string some_of(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", " : "") + printable(names[i]);
    if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
    return out;
}

std::string advice(const ModelWriter& writer) {
    return ": " + writer.program + " replaces only " + writer.rule +
           " or an empty directory. Choose a new directory with --out, or move what is there away first";
}

}  // namespace

fs::path resolve_target(const std::string& target) {
    fs::path t = fs::absolute(target).lexically_normal();
    // A trailing slash leaves an empty filename: "/m/bert/" becomes "/m/bert", so that the hidden
    // names built from filename() have something to hold.
    if (t.filename().empty()) t = t.parent_path();  // "dir/" and "."
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(t, ec))) {
        const fs::path real = fs::canonical(t, ec);
        if (ec || !fs::is_directory(real, ec)) {
            throw HubError(t.string() + " is a symbolic link to no directory: remove the link, or choose another directory");
        }
        // The real directory is returned so that the later renames replace it and leave the link
        // alone.
        return real;
    }
    return t;
}

const ModelWriter& pull_writer() {
    static const ModelWriter writer{
        "pull",
        {"config.json", "vocab.txt", "vocab.json", "merges.txt", "tokenizer.json", "model.safetensors",
         "pytorch_model.bin", "source.json"},
        [](const fs::path& dir) {
            // The file type is tested first, without following links, so a source.json that is
            // itself a link is no mark.
            std::error_code ec;
            return fs::is_regular_file(fs::symlink_status(dir / "source.json", ec)) &&
                   SourceRecord::read(dir.string()).has_value();
        },
        "a model directory it installed (one with source.json, and nothing else of yours)"};
    return writer;
}

void check_replaceable(const fs::path& target, const ModelWriter& writer) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) {
        throw HubError(target.string() + " is a file, not a model directory" + advice(writer));
    }
    std::vector<std::string> all, foreign;  // every entry; those that are not the writer's own files
    std::error_code listing;
    for (const auto& entry : fs::directory_iterator(target, listing)) {
        const std::string name = entry.path().filename().string();
        all.push_back(name);
        // A matching name is not enough: a subdirectory or a link called config.json counts as
        // foreign.
        const bool own = std::find(writer.files.begin(), writer.files.end(), name) != writer.files.end() &&
                         fs::is_regular_file(fs::symlink_status(entry.path(), ec));
        if (!own) foreign.push_back(name);
    }
    // A directory that cannot be opened makes the loop run zero times; without this test it would
    // pass for an empty one on the next line.
    if (listing) throw HubError("Cannot read " + target.string() + ": " + listing.message());
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    std::sort(foreign.begin(), foreign.end());
    // Without the mark the whole content is in doubt and the message lists all of it. With the
    // mark it lists the foreign names: of config.json and notes.txt, just notes.txt.
    const bool wrote = writer.wrote(target);
    if (wrote && foreign.empty()) return;
    throw HubError(target.string() + " holds files that " + writer.program + " did not put there (" +
                   some_of(wrote ? foreign : all) + ")" + advice(writer));
}

void make_private_directory(const fs::path& dir) {
    // Creating first and looking only on EEXIST leaves no gap between a test and the creation.
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    if (errno != EEXIST) {
        throw HubError("Cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw HubError(dir.string() + " is not a directory of yours (a link, a file, or another user's), so a pull "
                       "cannot stage its download there: remove it, or pull into another directory with --out");
    }
    // 0755 & 077 is 055, so the mode is tightened; 0700 gives 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        throw HubError("Cannot make " + dir.string() + " private: " + std::strerror(errno));
    }
}

void install_directory(const fs::path& staging, const fs::path& target, InstallMethod method,
                       const ModelWriter& writer) {
    std::error_code ec;
    check_replaceable(target, writer);
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(staging, target);
        return;
    }
    if (method == InstallMethod::Exchange) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            fs::remove_all(staging, ec);  // the previous model, now
            return;
        }
        // These three say that the exchange is not supported here, and lead on to the two renames
        // below. Any other error ends the installation with both directories where they were.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            throw HubError("Cannot put the new model in place of " + target.string() + ": " + std::strerror(errno));
        }
    }
    // Without the exchange: the previous model goes aside (a hidden name
    // beside it, never inside it), the new one takes its place.
    fs::path aside;
    // For /m/bert and process 4242 the first try is /m/.bert.previous-4242-0; the last number
    // grows until the name is free.
    for (int n = 0;; ++n) {
        aside = target.parent_path() / ("." + target.filename().string() + ".previous-" + std::to_string(::getpid()) +
                                        "-" + std::to_string(n));
        if (!fs::exists(fs::symlink_status(aside, ec))) break;
    }
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        throw HubError("Cannot move the previous model " + target.string() + " aside: " + std::strerror(errno));
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Saved first, because the rename that restores the previous model may overwrite errno.
        const int e = errno;
        ::rename(aside.c_str(), target.c_str());
        throw HubError("Cannot put the new model in place of " + target.string() + ": " + std::strerror(e));
    }
    fs::remove_all(aside, ec);
}

}  // namespace plumaris::hub
