/*
 * Brings a repository's model into a directory: resolve the revision to a commit, choose the
 * files, ask the hub for their sizes and digests, lock the target, download into staging, run the
 * caller's check and swap the result in. File requests name that one commit, so a branch that
 * moves meanwhile cannot mix two versions. The source record links successive pulls: in staging it
 * tells whether earlier files can be reused, in the target whether there is anything to do. The
 * target is examined again under the lock, since it may have changed during the wait.
 */
#include "pull.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "hub_error.h"
#include "printable.h"
#include "sha256.h"
#include "source_record.h"
#include "target_lock.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// At most 20 names are spelled out: 23 files give 20 names and ", and 3 more".
std::string listing(const std::vector<std::string>& files) {
    if (files.empty()) return "no files";
    std::string out;
    for (std::size_t i = 0; i < files.size() && i < 20; ++i) out += (i ? ", " : "") + printable(files[i]);
    if (files.size() > 20) out += ", and " + std::to_string(files.size() - 20) + " more";
    return out;
}

// The units are decimal: 16 << 20 bytes (16,777,216) print as "16.8 MB", and 1,500 as "1.5 KB".
std::string readable_bytes(int64_t n) {
    char buf[32];
    if (n >= 1'000'000) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1e3);
    }
    return buf;
}

// Anything but a regular file counts as 0 bytes: a missing file, a directory, and a link too,
// which is not followed. Where an empty file must be told from a missing one, the caller tests the
// type as well.
int64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return fs::is_regular_file(status) ? static_cast<int64_t>(fs::file_size(path, ec)) : 0;
}

// The target's model is this commit, whole: nothing to download.
// `remote` checked against, and completed by, the tree API's entry for it:
// the sizes and digests the hub names in either place must agree.
void complete_from_listing(RemoteFile& remote, const std::vector<ListedFile>& listed, const std::string& repo) {
    // A file absent from the list keeps what its own answer said.
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const ListedFile& f) { return f.name == remote.name; });
    if (entry == listed.end()) return;
    const std::string name = printable(remote.name);
    const auto disagree = [&](const std::string& what, const std::string& a, const std::string& b) {
        return HubError("The hub names two " + what + " for " + name + " of " + repo + " (" + a + " where it serves the "
                        "file, " + b + " in its list of files): refused; try again later");
    };
    // A negative size means unknown, so sizes are compared only when both places name one. With
    // 500 from the file's answer and 400 from the list the pull stops; with -1 and 400 it goes on
    // with 400.
    if (entry->size >= 0) {
        if (remote.size >= 0 && remote.size != entry->size) {
            throw disagree("sizes", std::to_string(remote.size), std::to_string(entry->size));
        }
        remote.size = entry->size;
    }
    if (!entry->sha256.empty()) {  // a file in LFS: its git blob is the pointer, not the bytes
        if (!remote.sha256.empty() && remote.sha256 != entry->sha256) {
            throw disagree("SHA-256 digests", remote.sha256, entry->sha256);
        }
        remote.sha256 = entry->sha256;
        remote.git_blob.clear();
    } else if (!entry->git_blob.empty() && remote.sha256.empty()) {
        // Reached only when neither place names a SHA-256; where the file's own answer has one,
        // the list's blob id is neither compared nor taken over.
        if (!remote.git_blob.empty() && remote.git_blob != entry->git_blob) {
            throw disagree("git blob ids", remote.git_blob, entry->git_blob);
        }
        remote.git_blob = entry->git_blob;
    }
}

// What a user can do instead when the hub refuses a repository.
[[noreturn]] void refused(const HubRefusal& e, const fs::path& target) {
    // Only the message grows; the fields pass through unchanged, so a caller can still tell a 401
    // from a 404.
    throw HubRefusal(std::string(e.what()) + ". Pull another repository, or put a model folder of your own "
                     "(config.json, model.safetensors or pytorch_model.bin, and vocab.json with merges.txt, "
                     "tokenizer.json or vocab.txt) in " + target.string(),
                     e.repository, e.status, e.error_code, e.reason);
}

// True when the target's record names the same endpoint, repository and commit, and each recorded
// file is there with its recorded size. Contents are not hashed here.
bool up_to_date(const fs::path& target, const std::string& endpoint, const std::string& repo,
                const std::string& commit) {
    const auto record = SourceRecord::read(target.string());
    if (!record || record->endpoint != endpoint || record->repository != repo || record->commit != commit) return false;
    std::error_code ec;
    for (const auto& f : record->files) {
        const auto path = target / f.name;
        if (!fs::is_regular_file(path, ec) || static_cast<int64_t>(fs::file_size(path, ec)) != f.size) return false;
    }
    // A record without files, such as the one pull writes before it downloads, does not describe a
    // whole model.
    return !record->files.empty();
}

// Bytes free for this user on the disk holding `dir`, or -1 when unknown.
int64_t free_bytes(const fs::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return -1;
    // f_bavail leaves out the blocks reserved for the superuser, and f_frsize is the unit it is
    // counted in.
    return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

// `needed` counts the files whose size the hub names; `unnamed` is a file
// whose size it does not, if any.
std::string no_room(const fs::path& staging, int64_t needed, int64_t free, const std::string& unnamed = {}) {
    // With a file of unknown size the sum is only a lower bound, hence "more than".
    return "The disk holding " + staging.parent_path().string() + " is full for this model: it needs " +
           (unnamed.empty() ? "" : "more than ") + readable_bytes(needed) + " more" +
           (unnamed.empty() ? "" : " (the hub names no size for " + unnamed + ")") + ", " +
           readable_bytes(std::max<int64_t>(free, 0)) +
           " are free. Free some space there, or pull into a directory on another disk with --out, then pull again";
}

}  // namespace

// Everything that is lacking is collected before the throw, so one message names it all. The
// result runs from config.json through the tokenizer to the weights, and pull downloads in that
// order.
std::vector<std::string> model_files(const std::string& repo, const std::vector<std::string>& files) {
    std::vector<std::string> missing;
    if (!has(files, "config.json")) missing.push_back("config.json");
    // The tokenizer, as load_tokenizer chooses it: byte-level BPE from
    // vocab.json with merges.txt, else WordPiece from vocab.txt, else
    // whatever tokenizer.json describes.
    std::vector<std::string> tokenizer;
    // Both files or neither: a repository with vocab.json and vocab.txt but no merges.txt falls
    // through to vocab.txt.
    if (has(files, "vocab.json") && has(files, "merges.txt")) {
        tokenizer = {"vocab.json", "merges.txt"};
    } else if (has(files, "vocab.txt")) {
        tokenizer = {"vocab.txt"};
    } else if (has(files, "tokenizer.json")) {
        tokenizer = {"tokenizer.json"};
    } else {
        missing.push_back("tokenizer (vocab.json with merges.txt, tokenizer.json or vocab.txt)");
    }
    const bool safetensors = has(files, "model.safetensors");
    if (!safetensors && !has(files, "pytorch_model.bin")) missing.push_back("model.safetensors or pytorch_model.bin");
    if (!missing.empty()) {
        std::string what;
        for (std::size_t i = 0; i < missing.size(); ++i) what += (i ? ", " : "") + missing[i];
        throw HubError("Repository " + repo + " is not a model Plumaris can use: it has no " + what +
                       " (it has " + listing(files) + ")");
    }
    std::vector<std::string> out = {"config.json"};
    out.insert(out.end(), tokenizer.begin(), tokenizer.end());
    out.push_back(safetensors ? "model.safetensors" : "pytorch_model.bin");
    return out;
}

int64_t file_size_limit(const std::string& name) {
    if (name == "config.json") return int64_t(1) << 20;
    if (name == "vocab.txt") return int64_t(16) << 20;
    if (name == "vocab.json" || name == "merges.txt") return int64_t(32) << 20;
    if (name == "tokenizer.json") return int64_t(64) << 20;
    // The cast comes before the shift because 64 << 30 is 2^36, more than a 32-bit int holds. A
    // name not listed above gets this cap too.
    return int64_t(64) << 30;
}

// For /m/bert this is /m/.bert.pull. Sharing the target's parent lets install_directory move it
// into place by renaming.
std::string staging_directory(const std::string& target) {
    const fs::path t = resolve_target(target);
    return (t.parent_path() / ("." + t.filename().string() + ".pull")).string();
}

// /m/.bert.pull.lock for /m/bert: beside the staging directory, not in it, so clearing or swapping
// that directory leaves the lock file alone.
std::string lock_file(const std::string& target) { return staging_directory(target) + ".lock"; }

PullResult pull(const HubApi& shared_api, const PullRequest& request, const PullCallbacks& callbacks) {
    const auto note = [&callbacks](const std::string& text) {
        if (callbacks.note) callbacks.note(text);
    };
    // A copy, so that this pull's cancel check is not set on the caller's object.
    HubApi api = shared_api;
    if (callbacks.cancelled) api.set_cancel_check(callbacks.cancelled);
    const std::string endpoint = api.settings().endpoint;
    const fs::path target = resolve_target(request.target);
    // Before the first request, so a target that may not be replaced costs no network traffic.
    check_replaceable(target);
    // Everything the hub is asked before anything is written: a refusal
    // leaves nothing behind.
    RepoRevision revision;
    try {
        revision = api.revision(request.repo, request.revision);
    } catch (const HubRefusal& e) {
        refused(e, target);
    }
    const std::string short_commit = revision.commit.substr(0, 12);
    const std::vector<std::string> names = model_files(request.repo, revision.files);
    std::vector<RemoteFile> remotes;
    PullResult result;
    result.commit = revision.commit;
    const auto said_up_to_date = [&] {
        result.up_to_date = true;
        note("Up to date: " + target.string() + " holds " + request.repo + " at " + short_commit);
        return result;
    };
    // The quick way out, ahead of the per-file requests. The first look is made without the lock
    // and the second under it, as another pull may be replacing the target. The parent directory
    // needs no creating here, since the target was just read.
    if (up_to_date(target, endpoint, request.repo, revision.commit)) {
        const TargetLock lock(lock_file(target.string()), target.string(), request.wait_for_lock, callbacks.cancelled,
                              note);
        if (up_to_date(target, endpoint, request.repo, revision.commit)) return said_up_to_date();
    }
    try {
        const std::vector<ListedFile> listed = api.listing(request.repo, revision.commit);
        // Run twice for each file: on the size its own answer gives, and again after the list may
        // have supplied a missing one. An unknown size (-1) passes both times, and the same cap is
        // then handed to the download.
        const auto check_size = [&](const RemoteFile& remote) {
            if (remote.size > file_size_limit(remote.name)) {
                throw HubError("The hub gives " + remote.name + " of " + request.repo + " a size of " +
                               readable_bytes(remote.size) + ", more than a model's " + remote.name + " can be (" +
                               readable_bytes(file_size_limit(remote.name)) + "): refused");
            }
        };
        for (const auto& name : names) {
            // Keeps remotes[i] matched to names[i], which the loops below rely on.
            remotes.push_back(api.file(request.repo, revision.commit, name));
            check_size(remotes.back());
            complete_from_listing(remotes.back(), listed, request.repo);
            check_size(remotes.back());
        }
    } catch (const HubRefusal& e) {
        refused(e, target);
    }

    // The lock file and the staging directory both live in the parent, so it must exist before the
    // lock is taken.
    fs::create_directories(target.parent_path());
    const TargetLock lock(lock_file(target.string()), target.string(), request.wait_for_lock, callbacks.cancelled,
                          note);
    check_replaceable(target);  // again: it may have changed while this pull waited
    if (up_to_date(target, endpoint, request.repo, revision.commit)) return said_up_to_date();
    // What an earlier pull of the same commit left is kept; anything else goes.
    const fs::path staging = staging_directory(target.string());
    // Comes before the record is read, so that the files to be resumed lie in a directory that
    // belongs to this user.
    make_private_directory(staging);
    const auto earlier = SourceRecord::read(staging.string());
    std::error_code ec;
    // Partial bytes of another commit, repository or endpoint may belong to different content, so
    // the whole directory is emptied.
    if (!earlier || earlier->endpoint != endpoint || earlier->repository != request.repo ||
        earlier->commit != revision.commit) {
        fs::remove_all(staging, ec);
        make_private_directory(staging);
    }
    SourceRecord record{endpoint, request.repo, request.revision, revision.commit, {}};
    // Written with no files yet, before the first download, so that a pull that is interrupted
    // leaves the identity the next one compares above.
    record.write(staging.string());

    int64_t needed = 0;  // bytes still to download, of the sizes the hub names
    for (std::size_t i = 0; i < names.size(); ++i) {
        const RemoteFile& remote = remotes[i];
        // A staged file of the right size needs nothing more; otherwise the partial file counts as
        // already there. Of 500 bytes with 200 in the ".part", 300 are added.
        if (remote.size >= 0 && size_of(staging / names[i]) != remote.size) {
            needed += std::max<int64_t>(0, remote.size - size_of(staging / (names[i] + ".part")));
        }
    }
    // An unknown amount of free space (-1) skips this check, and a full disk then shows up during
    // the download.
    if (const int64_t free = free_bytes(staging); free >= 0 && needed > free) throw DiskFull(no_room(staging, needed, free));

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const RemoteFile& remote = remotes[i];
        const fs::path done = staging / name;
        const fs::path partial = staging / (name + ".part");
        std::string digest;
        // The type test matters for an empty file: size_of gives 0 for a missing one as well. An
        // unknown remote size (-1) never matches, so such a file is downloaded again.
        if (size_of(done) == remote.size && fs::is_regular_file(fs::symlink_status(done, ec))) {
            digest = sha256_of_file(done.string());
            // A digest the hub did not name is not compared. The SHA-256 is computed in any case,
            // because the record stores it.
            if ((remote.sha256.empty() || digest == remote.sha256) &&
                (remote.git_blob.empty() || git_blob_id_of_file(done.string()) == remote.git_blob)) {
                record.files.push_back({name, digest, remote.size});
                continue;
            }
            fs::remove(done, ec);
        }
        const int64_t before = size_of(partial);
        if (before > 0) note("Resuming " + name + " after " + std::to_string(before) + " bytes");
        try {
            digest = api.download(remote, partial.string(), [&](int64_t received, int64_t total) {
                // Without a progress callback the answer is true, which lets the transfer go on.
                return !callbacks.progress ||
                       callbacks.progress({name, static_cast<int>(i + 1), static_cast<int>(names.size()), received, total});
            }, file_size_limit(name));
        } catch (const DiskFull& e) {
            // Adds up the named sizes from the current file onward; files before it are already
            // staged in full.
            int64_t still = 0;
            std::string unnamed;
            for (std::size_t j = i; j < remotes.size(); ++j) {
                still += std::max<int64_t>(0, remotes[j].size);
                if (remotes[j].size < 0) unnamed = names[j];
            }
            throw DiskFull(std::string(e.what()) + ". " + no_room(staging, still, free_bytes(staging), unnamed));
        }
        const int64_t size = size_of(partial);
        // Counts only this pull's bytes: 200 before and 500 after add 300. The floor of 0 covers a
        // file that ends up smaller than the partial one it began with.
        result.downloaded_bytes += std::max<int64_t>(0, size - before);
        // The final name is given only once the download has returned, so an interrupted file
        // keeps its ".part" name and is resumed from there.
        fs::rename(partial, done);
        record.files.push_back({name, digest, size});
    }
    // Now with the files and their digests; this is the record up_to_date reads once the directory
    // is installed.
    record.write(staging.string());

    if (callbacks.check) {
        try {
            callbacks.check(staging.string());
        } catch (const std::exception& e) {
            // The files arrived whole and still do not load, so resuming them would not help; the
            // next pull starts from an empty directory.
            fs::remove_all(staging, ec);
            throw HubError("The model of " + request.repo + " at " + short_commit +
                           " does not load, so it was not installed: " + printable(e.what()));
        }
    }
    // Still under the lock, with the staged source.json as the mark that lets a later pull replace
    // this model.
    install_directory(staging, target, request.install);
    note("Installed " + request.repo + " at " + short_commit + " in " + target.string());
    return result;
}

}  // namespace plumaris::hub
