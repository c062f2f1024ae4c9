#include "pull.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hub_error.h"
#include "sha256.h"
#include "source_record.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

std::string listing(const std::vector<std::string>& files) {
    if (files.empty()) return "no files";
    std::string out;
    for (std::size_t i = 0; i < files.size() && i < 20; ++i) out += (i ? ", " : "") + files[i];
    if (files.size() > 20) out += ", and " + std::to_string(files.size() - 20) + " more";
    return out;
}

// The target's model is this commit, whole: nothing to download.
bool up_to_date(const fs::path& target, const std::string& endpoint, const std::string& repo,
                const std::string& commit) {
    const auto record = SourceRecord::read(target.string());
    if (!record || record->endpoint != endpoint || record->repository != repo || record->commit != commit) return false;
    std::error_code ec;
    for (const auto& f : record->files) {
        const auto path = target / f.name;
        if (!fs::is_regular_file(path, ec) || static_cast<int64_t>(fs::file_size(path, ec)) != f.size) return false;
    }
    return !record->files.empty();
}

// Puts the staged model where the target is, in one step when the target
// exists (the two directories swap places), then removes the previous model.
void install(const fs::path& staging, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(staging, target);
        return;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        // A file system without exchange: move the old model aside first.
        const fs::path aside = target.string() + ".previous";
        fs::remove_all(aside, ec);
        fs::rename(target, aside);
        fs::rename(staging, target);
        fs::remove_all(aside, ec);
        return;
    }
    fs::remove_all(staging, ec);  // the previous model, now
}

}  // namespace

std::vector<std::string> model_files(const std::string& repo, const std::vector<std::string>& files) {
    std::vector<std::string> missing;
    if (!has(files, "config.json")) missing.push_back("config.json");
    if (!has(files, "vocab.txt")) missing.push_back("vocab.txt");
    const bool safetensors = has(files, "model.safetensors");
    if (!safetensors && !has(files, "pytorch_model.bin")) missing.push_back("model.safetensors or pytorch_model.bin");
    if (!missing.empty()) {
        std::string what;
        for (std::size_t i = 0; i < missing.size(); ++i) what += (i ? ", " : "") + missing[i];
        throw HubError("Repository " + repo + " is not a model Plumaris can use: it has no " + what +
                       " (it has " + listing(files) + ")");
    }
    return {"config.json", "vocab.txt", safetensors ? "model.safetensors" : "pytorch_model.bin"};
}

std::string staging_directory(const std::string& target) {
    fs::path t = fs::absolute(target).lexically_normal();
    if (t.filename().empty()) t = t.parent_path();
    return (t.parent_path() / ("." + t.filename().string() + ".pull")).string();
}

PullResult pull(const HubApi& api, const PullRequest& request, const PullCallbacks& callbacks) {
    const auto note = [&callbacks](const std::string& text) {
        if (callbacks.note) callbacks.note(text);
    };
    const std::string endpoint = api.settings().endpoint;
    const RepoRevision revision = api.revision(request.repo, request.revision);
    const auto names = model_files(request.repo, revision.files);

    PullResult result;
    result.commit = revision.commit;
    const fs::path target = fs::absolute(request.target).lexically_normal();
    if (up_to_date(target, endpoint, request.repo, revision.commit)) {
        result.up_to_date = true;
        note("Up to date: " + target.string() + " holds " + request.repo + " at " + revision.commit.substr(0, 12));
        return result;
    }

    // What an earlier pull of the same commit left is kept; anything else goes.
    const fs::path staging = staging_directory(target.string());
    std::error_code ec;
    const auto earlier = SourceRecord::read(staging.string());
    if (fs::exists(staging, ec) &&
        (!earlier || earlier->endpoint != endpoint || earlier->repository != request.repo ||
         earlier->commit != revision.commit)) {
        fs::remove_all(staging, ec);
    }
    fs::create_directories(staging);
    SourceRecord record{endpoint, request.repo, request.revision, revision.commit, {}};
    record.write(staging.string());

    int index = 0;
    for (const auto& name : names) {
        ++index;
        const RemoteFile remote = api.file(request.repo, revision.commit, name);
        const fs::path done = staging / name;
        const fs::path partial = staging / (name + ".part");
        std::string digest;
        if (fs::is_regular_file(done, ec) && static_cast<int64_t>(fs::file_size(done, ec)) == remote.size) {
            digest = sha256_of_file(done.string());
            if (remote.sha256.empty() || digest == remote.sha256) {
                record.files.push_back({name, digest, remote.size});
                continue;
            }
            fs::remove(done, ec);
        }
        if (const auto have = fs::is_regular_file(partial, ec) ? fs::file_size(partial, ec) : 0; have > 0) {
            note("Resuming " + name + " after " + std::to_string(have) + " bytes");
        }
        const int64_t before = fs::is_regular_file(partial, ec) ? static_cast<int64_t>(fs::file_size(partial, ec)) : 0;
        digest = api.download(remote, partial.string(), [&](int64_t received, int64_t total) {
            return !callbacks.progress || callbacks.progress({name, index, static_cast<int>(names.size()), received, total});
        });
        const int64_t size = static_cast<int64_t>(fs::file_size(partial));
        result.downloaded_bytes += std::max<int64_t>(0, size - before);
        fs::rename(partial, done);
        record.files.push_back({name, digest, size});
    }
    record.write(staging.string());

    if (callbacks.check) {
        try {
            callbacks.check(staging.string());
        } catch (const std::exception& e) {
            fs::remove_all(staging, ec);
            throw HubError("The model of " + request.repo + " at " + revision.commit.substr(0, 12) +
                           " does not load, so it was not installed: " + e.what());
        }
    }
    fs::create_directories(target.parent_path());
    install(staging, target);
    note("Installed " + request.repo + " at " + revision.commit.substr(0, 12) + " in " + target.string());
    return result;
}

}  // namespace plumaris::hub
