// The model hub's HTTP interface: a repository's files at a revision, each
// file's size, digest and address, and resumable downloads of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http_client.h"
#include "hub_settings.h"

namespace plumaris::hub {

struct RepoRevision {
    std::string commit;              // the full commit id the revision names
    std::vector<std::string> files;  // paths in the repository
};

struct RemoteFile {
    std::string name;
    std::string url;     // where its bytes are served, redirects followed
    int64_t size = -1;   // -1 when the hub did not say
    std::string sha256;    // the hub's SHA-256 of a large file; empty for a small one
    std::string git_blob;  // the hub's git blob id (SHA-1) of a small file; empty for a large one
};

// A file as the hub's tree API lists it.
struct ListedFile {
    std::string name;
    int64_t size = -1;
    std::string git_blob;  // the blob id of what git holds: the file, or its LFS pointer
    std::string sha256;    // the SHA-256 of a file kept in LFS (lfs.oid); empty for others
};

// Bytes of one file received so far, of `total` (-1 when unknown); the
// callback returns false to cancel.
using ByteProgress = std::function<bool(int64_t received, int64_t total)>;

class HubApi {
public:
    explicit HubApi(HubSettings settings);

    const HubSettings& settings() const { return settings_; }
    // Seconds without a byte after which a transfer is given up (60).
    void set_stall_seconds(int seconds) { stall_seconds_ = seconds; }
    // Seconds an answer without a file's body may take in all (120); a
    // download gets this plus its bytes at the slowest rate it accepts.
    void set_deadline_seconds(int seconds) { deadline_seconds_ = seconds; }
    // Asked at least once a second during every request; true cancels it
    // (DownloadCancelled).
    void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    // The commit and files of `repo` at `revision` (a branch, tag or commit).
    RepoRevision revision(const std::string& repo, const std::string& revision) const;
    // The files at the top of `repo` at `commit`, with sizes and digests, as
    // the tree API lists them; empty when the hub answers it with anything
    // but a listing (a mirror without it).
    std::vector<ListedFile> listing(const std::string& repo, const std::string& commit) const;
    // Where `name` of `repo` at `commit` is served, with its size and digest.
    RemoteFile file(const std::string& repo, const std::string& commit, const std::string& name) const;
    // Downloads `file` into `partial`, continuing after the bytes already
    // there with a range request (starting over when the server ignores it),
    // and checks its size and digest. Returns the file's SHA-256. A file of
    // more than `limit` bytes is refused before a byte is fetched, and no
    // more than its size (or `limit` when the hub names none) is written. A
    // wrong digest, a server sending too much and a full disk (DiskFull)
    // remove `partial`; any other failure keeps it for the next call.
    std::string download(const RemoteFile& file, const std::string& partial, const ByteProgress& progress,
                         int64_t limit) const;

private:
    // The token for requests to `url`: only ever the endpoint's own origin,
    // and over plain HTTP only to the loopback address.
    std::string token_for(const std::string& url) const;
    HttpRequest request_to(const std::string& url) const;

    HubSettings settings_;
    std::string endpoint_origin_;
    int stall_seconds_ = 60;
    int deadline_seconds_ = 120;
    std::function<bool()> cancelled_;
};

// `text` percent-encoded as one path segment (a revision such as refs/pr/1).
std::string encode_segment(const std::string& text);
// Throws HubError unless `repo` looks like "owner/name" or "name".
void check_repository_id(const std::string& repo);
// Throws HubError for a revision that is empty or has a "." or ".." segment.
void check_revision(const std::string& revision);

}  // namespace plumaris::hub
