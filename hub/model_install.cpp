/*
 * Decides which directory a pull may replace and puts a staged one in its place by renaming. The
 * resolved target is the path that the later steps check and rename, and the staging directory is
 * made private before anything is put in it. The install repeats the replaceable check itself,
 * since the target may have changed since the caller's own check.
 */
#include "model_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hub_error.h"
#include "source_record.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

// A few of the entries of `dir`, for a message.
std::string some_entries(const fs::path& dir) {
    std::string out;
    int shown = 0, total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (++total <= 5) out += (shown++ ? ", " : "") + entry.path().filename().string();
    }
    if (total > 5) out += " and " + std::to_string(total - 5) + " more";
    return out;
}

const char* const kRefusalAdvice =
    ": pull replaces only a model directory it installed (one with source.json) or an empty directory. "
    "Choose a new directory with --out, or move what is there away first";

}  // namespace

fs::path resolve_target(const std::string& target) {
    fs::path t = fs::absolute(target).lexically_normal();
    // Names beside the target are built from its last component, so that must not be empty:
    // "/m/bert/" becomes "/m/bert".
    if (t.filename().empty()) t = t.parent_path();  // "dir/" and "."
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(t, ec))) {
        const fs::path real = fs::canonical(t, ec);
        if (ec || !fs::is_directory(real, ec)) {
            throw HubError(t.string() + " is a symbolic link to no directory" + kRefusalAdvice);
        }
        return real;
    }
    return t;
}

void check_replaceable(const fs::path& target) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    // The status does not follow links, so a dangling link counts as existing and is refused
    // below.
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) {
        throw HubError(target.string() + " is a file, not a model directory" + kRefusalAdvice);
    }
    if (fs::is_empty(target, ec) && !ec) return;
    const fs::path record = target / "source.json";
    if (fs::is_regular_file(fs::symlink_status(record, ec)) && SourceRecord::read(target.string())) return;
    throw HubError(target.string() + " holds files that pull did not put there (" + some_entries(target) + ")" +
                   kRefusalAdvice);
}

void make_private_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    if (errno != EEXIST) {
        throw HubError("Cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even when it leads to a directory of
    // this user's.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw HubError(dir.string() + " is not a directory of yours (a link, a file, or another user's), so a pull "
                       "cannot stage its download there: remove it, or pull into another directory with --out");
    }
    // Any group or other permission bit triggers the chmod: 0755 & 077 is 055, while 0700 gives 0.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        throw HubError("Cannot make " + dir.string() + " private: " + std::strerror(errno));
    }
}

void install_directory(const fs::path& staging, const fs::path& target, InstallMethod method) {
    std::error_code ec;
    check_replaceable(target);
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(staging, target);
        return;
    }
    if (method == InstallMethod::Exchange) {
        // The swap is atomic, so the target path names a whole model throughout; afterwards the
        // staging path holds the old one.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            fs::remove_all(staging, ec);  // the previous model, now
            return;
        }
        // These three codes mean the kernel or file system has no exchange, so the two renames
        // below take over. With any other error nothing has moved yet.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            throw HubError("Cannot put the new model in place of " + target.string() + ": " + std::strerror(errno));
        }
    }
    // Without the exchange: the previous model goes aside (a hidden name
    // beside it, never inside it), the new one takes its place.
    fs::path aside;
    for (int n = 0;; ++n) {
        aside = target.parent_path() / ("." + target.filename().string() + ".previous-" + std::to_string(::getpid()) +
                                        "-" + std::to_string(n));
        if (!fs::exists(fs::symlink_status(aside, ec))) break;
    }
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        throw HubError("Cannot move the previous model " + target.string() + " aside: " + std::strerror(errno));
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Saved first, because the rename that restores the old model can overwrite errno.
        const int e = errno;
        ::rename(aside.c_str(), target.c_str());
        throw HubError("Cannot put the new model in place of " + target.string() + ": " + std::strerror(e));
    }
    // A failure here is ignored: the new model is already in place.
    fs::remove_all(aside, ec);
}

}  // namespace plumaris::hub
