/*
 * Finds a repository's files on a model hub and downloads them. revision resolves a name to a
 * commit and its file names, file asks where one of them is served and with what size and digest,
 * and download takes that RemoteFile, fetches the bytes into a partial file and checks them;
 * listing gives sizes and digests in one request. Requests are built by request_to, which decides
 * for each URL whether the token goes along. The partial file is the only state kept between
 * download calls, and its length is the point where the next one resumes.
 */
#include "hub_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "hub_answer.h"
#include "hub_error.h"
#include "printable.h"
#include "sha256.h"

namespace plumaris::hub {
namespace {

namespace fs = std::filesystem;

// Applies to each call on its own; download counts its redirects separately from those file
// followed.
constexpr int kMaxRedirects = 10;
// Times a download starts over from its first byte (a server that refuses
// every range) before it is given up.
constexpr int kMaxRestarts = 2;
// The slowest rate a download's deadline allows for its bytes.
constexpr int64_t kSlowestBytesPerSecond = 16 * 1024;

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// An ETag's value without quotes and weak marker.
std::string etag_value(std::string tag) {
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
}

// Callers pass 40 for a git SHA-1 and 64 for a SHA-256, so the length alone tells the two kinds of
// id apart.
bool is_hex(const std::string& s, std::size_t size) {
    if (s.size() != size) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Digests are compared as plain strings, so those from the hub are brought to lower case first.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int64_t to_size(const std::string& text) {
    // Eighteen digits always fit in int64_t, so stoll cannot overflow. Anything but plain digits,
    // a sign included, gives -1, which callers read as unknown.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(text);
}

std::string human_bytes(int64_t n) {
    char buf[32];
    if (n >= (int64_t(1) << 20)) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
    }
    return buf;
}

// Whether a 206 answer's Content-Range ("bytes FIRST-LAST/TOTAL") starts
// where we asked and, when the file's size is known, names that size.
bool range_matches(const std::string& content_range, int64_t from, int64_t size) {
    const std::string prefix = "bytes ";
    if (content_range.rfind(prefix, 0) != 0) return false;
    const std::string rest = content_range.substr(prefix.size());
    const auto dash = rest.find('-'), slash = rest.find('/');
    // The slash must come after the dash, or the length computed for the last position below would
    // wrap around.
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    const int64_t first = to_size(rest.substr(0, dash));
    const int64_t last = to_size(rest.substr(dash + 1, slash - dash - 1));
    const std::string total_text = rest.substr(slash + 1);
    const int64_t total = total_text == "*" ? -1 : to_size(total_text);
    // An unreadable number is -1 and fails here too, since `from` is never negative.
    if (first != from || last < first) return false;
    // With from 100 and size 200, "bytes 100-199/200" passes. "bytes 100-149/200" does not: the
    // range must run to the end of the file.
    if (size >= 0) return total == size && last == size - 1;
    return total < 0 || last < total;
}

// The file a download writes, opened without following a symbolic link and
// refused unless it is a regular file.
class PartialFile {
public:
    explicit PartialFile(const std::string& path) : path_(path) {
        // There is no O_TRUNC, because bytes already there are what a download resumes from.
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd_ < 0) {
            // Saved at once, since building the message may change errno.
            const int e = errno;
            throw HubError("Cannot open " + path + " for the download: " + std::strerror(e) +
                           (e == ELOOP ? " (it is a symbolic link, which a download never follows)" : ""));
        }
        struct stat st {};
        // Checks the descriptor and not the path, so it is the opened file that is judged. The
        // descriptor is closed by hand because a constructor that throws never runs the
        // destructor.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw HubError("Cannot download into " + path + ": it is not a regular file");
        }
        // The length found is where a resumed download goes on, and the offset is moved to the end
        // so that writes add to it.
        size_ = st.st_size;
        ::lseek(fd_, 0, SEEK_END);
    }
    ~PartialFile() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int64_t size() const { return size_; }
    // Empties the file; returns 0 or the errno.
    int truncate() {
        // ftruncate leaves the file offset where it was; without the seek back to 0 the next write
        // would leave a gap of zero bytes at the start.
        if (::ftruncate(fd_, 0) != 0) return errno;
        ::lseek(fd_, 0, SEEK_SET);
        size_ = 0;
        return 0;
    }
    // Appends `size` bytes; returns 0 or the errno.
    int append(const char* data, std::size_t size) {
        // write may take only part of the data, so the loop goes on with the rest.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            // A write that takes nothing is reported as a full disk, so the loop cannot spin
            // forever.
            if (n <= 0) return n < 0 ? errno : ENOSPC;
            data += n;
            size -= static_cast<std::size_t>(n);
            // Counted per write, so the size stays right when a later write of the same call
            // fails.
            size_ += n;
        }
        return 0;
    }
    // Flushes to the disk; returns 0 or the errno (a full disk may show only here).
    int sync() { return ::fsync(fd_) == 0 ? 0 : errno; }

private:
    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
};

// An exhausted quota and the file size limit are treated like a full disk.
bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

std::string encode_segment(const std::string& text) {
    std::string out;
    // Slashes still present after encode_path are replaced, so refs/pr/1 becomes refs%2Fpr%2F1 and
    // stays one segment of the URL.
    for (const char c : encode_path(text)) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

void check_repository_id(const std::string& repo) {
    const auto slash = repo.find('/');
    const auto part_ok = [](const std::string& part) {
        // Each part is 1 to 96 characters long and may not begin with a dash or a dot.
        if (part.empty() || part.size() > 96 || part == "." || part == ".." || part.front() == '-' ||
            part.front() == '.') {
            return false;
        }
        for (unsigned char c : part) {
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
        }
        return true;
    };
    // Only the first slash splits the id. In a/b/c the second part is "b/c", whose slash part_ok
    // refuses.
    const bool ok = slash == std::string::npos
                        ? part_ok(repo)
                        : part_ok(repo.substr(0, slash)) && part_ok(repo.substr(slash + 1));
    if (!ok) {
        throw HubError("'" + printable(repo) + "' is not a repository id: give it as owner/name, for example "
                       "uer/gpt2-chinese-cluecorpussmall");
    }
}

void check_revision(const std::string& revision) {
    bool ok = !revision.empty() && revision.size() <= 256;
    // The loop runs while start equals the size as well, so "main/" is refused for the empty
    // segment after its last slash.
    for (std::size_t start = 0; ok && start <= revision.size();) {
        const auto end = std::min(revision.find('/', start), revision.size());
        const std::string segment = revision.substr(start, end - start);
        ok = !segment.empty() && segment != "." && segment != "..";
        start = end + 1;
    }
    // Control characters are refused; bytes from 0x80 up pass, so names in UTF-8 are allowed.
    for (unsigned char c : revision) ok = ok && c >= 0x20 && c != 0x7f;
    if (!ok) {
        throw HubError("'" + printable(revision) + "' is not a revision: give a branch, tag or commit, for example "
                       "main");
    }
}

// The origin is computed from settings_ and not from the parameter, which has been moved from by
// then. This relies on settings_ being declared before endpoint_origin_.
HubApi::HubApi(HubSettings settings) : settings_(std::move(settings)), endpoint_origin_(origin_of(settings_.endpoint)) {
    if (endpoint_origin_.empty()) {
        throw HubError("The hub's address '" + printable(settings_.endpoint) +
                       "' is not an http or https URL: check HF_ENDPOINT");
    }
}

std::string HubApi::token_for(const std::string& url) const {
    // Asked again for each URL, so a redirect to another origin goes out without the token.
    if (origin_of(url) != endpoint_origin_ || is_plain_http_off_loopback(url)) return std::string();
    return settings_.token;
}

HttpRequest HubApi::request_to(const std::string& url) const {
    HttpRequest request;
    request.url = url;
    request.bearer_token = token_for(url);
    request.stall_seconds = stall_seconds_;
    request.deadline_seconds = deadline_seconds_;
    request.cancelled = cancelled_;
    return request;
}

RepoRevision HubApi::revision(const std::string& repo, const std::string& rev) const {
    // The id goes into the URL as it stands, so it must be checked first; the revision is encoded
    // as well.
    check_repository_id(repo);
    check_revision(rev);
    HttpRequest request = request_to(settings_.endpoint + "/api/models/" + repo + "/revision/" + encode_segment(rev));
    HttpResponse response = perform(request);
    for (int hops = 0; is_redirect(response.status) && hops < kMaxRedirects; ++hops) {  // a renamed repository
        // A new request is built for each hop so that the token is decided for the new address. A
        // location may be relative and is resolved against the URL just asked.
        request = request_to(resolve_location(request.url, response.header("location")));
        response = perform(request);
    }
    const std::string what = "revision '" + printable(rev) + "'";
    // refuse never returns, so below this line the status is 200. A redirect still unresolved
    // after the last hop ends here too.
    if (response.status != 200) refuse(settings_, repo, what, answer_of(response));
    RepoRevision out;
    // A body that is not JSON, a missing key and a value of the wrong type all throw and end in
    // the one handler below.
    try {
        const auto json = nlohmann::json::parse(response.body);
        out.commit = json.at("sha").get<std::string>();
        for (const auto& s : json.at("siblings")) out.files.push_back(s.at("rfilename").get<std::string>());
    } catch (const nlohmann::json::exception& e) {
        throw HubError("The hub's description of " + repo + " at " + what + " (" + printable(request.url) +
                       ") is not what a model hub sends: " + printable(e.what()));
    }
    // Only lower-case hex is accepted; file later compares this commit with a lower-cased header.
    if (out.commit.empty() || out.commit.size() > 64 ||
        out.commit.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw HubError("The hub named no valid commit for " + repo + " at " + what);
    }
    return out;
}

std::vector<ListedFile> HubApi::listing(const std::string& repo, const std::string& commit) const {
    HttpRequest request = request_to(settings_.endpoint + "/api/models/" + repo + "/tree/" + encode_segment(commit));
    HttpResponse response = perform(request);
    for (int hops = 0; is_redirect(response.status) && hops < kMaxRedirects; ++hops) {
        request = request_to(resolve_location(request.url, response.header("location")));
        response = perform(request);
    }
    std::vector<ListedFile> out;
    // An answer other than 200 gives an empty list, while a 200 with an unexpected body throws.
    if (response.status != 200) return out;
    try {
        const auto json = nlohmann::json::parse(response.body);
        for (const auto& entry : json) {
            if (entry.value("type", "") != "file") continue;
            ListedFile f;
            f.name = entry.at("path").get<std::string>();
            f.size = entry.value("size", int64_t(-1));
            const std::string oid = lower(entry.value("oid", ""));
            // An id of the wrong length or with other characters is dropped, and the field stays
            // empty.
            if (is_hex(oid, 40)) f.git_blob = oid;
            if (entry.contains("lfs") && entry["lfs"].is_object()) {
                const std::string sha = lower(entry["lfs"].value("oid", ""));
                if (is_hex(sha, 64)) f.sha256 = sha;
                // For a file in LFS the size given there replaces the entry's own; without one the
                // earlier value stays.
                f.size = entry["lfs"].value("size", f.size);
            }
            out.push_back(std::move(f));
        }
    } catch (const nlohmann::json::exception& e) {
        throw HubError("The hub's list of the files of " + repo + " (" + printable(request.url) +
                       ") is not what a model hub sends: " + printable(e.what()));
    }
    return out;
}

// Walks the hub's redirects with HEAD requests, gathering size and digest from each answer, until
// the hub serves the file itself or points to another origin. That other host is not contacted
// here.
RemoteFile HubApi::file(const std::string& repo, const std::string& commit, const std::string& name) const {
    RemoteFile out;
    out.name = name;
    std::string url = settings_.endpoint + "/" + repo + "/resolve/" + encode_segment(commit) + "/" + encode_path(name);
    for (int hops = 0;; ++hops) {
        HttpRequest request = request_to(url);
        request.head = true;
        const HttpResponse response = perform(request);
        // The commit the hub says it serves the file from (X-Repo-Commit, on
        // the redirect and on the answer itself) is the one asked for.
        if (const auto served = lower(response.header("x-repo-commit")); !served.empty() && served != commit) {
            // A missing header is accepted; only a commit that is named and differs stops the
            // walk.
            throw HubError("The hub serves " + printable(name) + " of " + repo + " from commit " + printable(served) +
                           " when asked for " + commit + ": refused; try again later");
        }
        // The first valid digest is kept. It is looked for on redirects too, because the walk may
        // end at one and no later answer would be seen.
        if (out.sha256.empty()) {
            const auto linked = lower(etag_value(response.header("x-linked-etag")));
            if (is_hex(linked, 64)) out.sha256 = linked;
        }
        if (out.size < 0) out.size = to_size(response.header("x-linked-size"));
        if (is_redirect(response.status) && hops < kMaxRedirects) {
            const auto next = resolve_location(url, response.header("location"));
            // A redirect within the hub (a renamed repository) is asked again;
            // one to another host is where the bytes are.
            if (origin_of(next) != endpoint_origin_) {
                // download starts from this address and follows further redirects itself.
                out.url = next;
                return out;
            }
            url = next;
            continue;
        }
        if (response.status != 200) {
            HubAnswer answer = answer_of(response);
            if (answer.reason.empty() && answer.status >= 400) {
                // A HEAD answer has no body: the same address asked with GET
                // gives the hub's words, if it has any (a success is cut off).
                request.head = false;
                request.on_body = [](const HttpResponse&, const char*, std::size_t) { return false; };
                const HttpResponse spoken = perform(request);
                // The second answer is used only if it has the same status; otherwise its words
                // would explain a different outcome.
                if (spoken.status == response.status) answer = answer_of(spoken);
            }
            refuse(settings_, repo, printable(name), answer);
        }
        // Read only from the final answer, since a redirect's content-length describes the
        // redirect's own body.
        if (out.size < 0) out.size = to_size(response.header("content-length"));
        if (out.sha256.empty()) {
            // An ETag of 64 hex digits is taken as a SHA-256 and one of 40 as a git blob id;
            // others are ignored.
            const auto tag = lower(etag_value(response.header("etag")));
            if (is_hex(tag, 64)) out.sha256 = tag;
            if (is_hex(tag, 40)) out.git_blob = tag;
        }
        out.url = url;
        return out;
    }
}

// Repeats requests until the partial file is complete, then flushes it and checks size and digest.
// Failures that leave usable bytes keep the file, so the next call can resume; those that make its
// contents worthless remove it.
std::string HubApi::download(const RemoteFile& file, const std::string& partial, const ByteProgress& progress,
                             int64_t limit) const {
    const std::string name = printable(file.name);
    // An unknown size of -1 passes this test, and the limit is then enforced while bytes arrive.
    if (file.size > limit) {
        throw HubError("The hub gives " + name + " a size of " + human_bytes(file.size) + ", more than a model's " +
                       name + " can be (" + human_bytes(limit) + "): refused");
    }
    const int64_t most = file.size >= 0 ? file.size : limit;  // bytes the file may have
    std::error_code ec;
    PartialFile out(partial);
    // An error in removing goes into ec and is ignored, so the failure that led here is the one
    // reported.
    const auto remove_partial = [&] { fs::remove(partial, ec); };
    // Removes the file, then returns the exception for the caller to throw.
    const auto disk_full = [&](int64_t written) {
        remove_partial();
        return DiskFull("No space is left on the disk holding " + fs::path(partial).parent_path().string() +
                        " after " + human_bytes(written) + " of " + name + (file.size >= 0 ? " (" + human_bytes(file.size) + ")" : std::string()) +
                        "; what was downloaded of it was removed");
    };
    int64_t have = out.size();
    // A file longer than allowed cannot be the beginning of this one, so it is emptied.
    if (have > most) {
        if (const int e = out.truncate()) throw HubError("Cannot write " + partial + ": " + std::strerror(e));
        have = 0;
    }
    std::string url = file.url;
    int restarts = 0, redirects = 0;
    // With a known size that the partial file already has, no request is made and the checks below
    // run at once.
    for (int requests = 0; file.size < 0 || have < file.size; ++requests) {
        // A pass repeats only for a redirect or a restart, and both have their own limits; this
        // cap of 10 + 2 + 1 = 13 stands behind them.
        if (requests > kMaxRedirects + kMaxRestarts + 1) {
            throw HubError("Gave up on " + name + " after " + std::to_string(requests) + " requests to " +
                           printable(origin_of(url)) + "; try again later");
        }
        // Counts this request's bytes alone; `have` stays the starting point until the transfer is
        // over.
        int64_t received = 0;
        // Why the sink stopped the transfer, and what the server did.
        enum class Stop { None, WrongRange, TooMuch } stop = Stop::None;
        std::string refusal;
        int write_error = 0;
        bool first = true;
        HttpRequest request = request_to(url);
        request.range_from = have;
        // Grows with what is left: 1,638,400 bytes at 16,384 a second add 100 seconds to the
        // default 120, giving 220.
        const int64_t deadline = deadline_seconds_ + (most - have) / kSlowestBytesPerSecond;
        request.deadline_seconds = static_cast<int>(std::min<int64_t>(deadline, INT_MAX));
        request.on_body = [&](const HttpResponse& head, const char* data, std::size_t size) {
            // The answer's kind is settled before its first byte is written, so bytes from a wrong
            // position never reach the file.
            if (first) {
                first = false;
                if (head.status == 206) {
                    if (!range_matches(head.header("content-range"), have, file.size)) {
                        stop = Stop::WrongRange;
                        refusal = "answered the request for the bytes of " + name + " from " + std::to_string(have) +
                                  " on with others ('" + printable(head.header("content-range")) + "')";
                        return false;
                    }
                } else {  // 200: the whole file again
                    // The server ignored the range, so the old bytes must go before its first byte
                    // is appended.
                    if ((write_error = out.truncate()) != 0) return false;
                    have = 0;
                }
            }
            // Tested before writing: with most 100, have 40 and received 50, a chunk of 20 would
            // make 110 and none of it is written.
            if (have + received + static_cast<int64_t>(size) > most) {
                stop = Stop::TooMuch;
                refusal = "sent more than the " + human_bytes(most) +
                          (file.size >= 0 ? " it named for " : " a model's ") + name +
                          (file.size >= 0 ? std::string() : " can be");
                return false;
            }
            // Returning false only stops the transfer; the errno is kept so that its cause can be
            // reported afterwards.
            if ((write_error = out.append(data, size)) != 0) return false;
            received += static_cast<int64_t>(size);
            return true;
        };
        // Reports the position in the whole file, resumed bytes included, not the count for this
        // request.
        request.on_progress = [&](int64_t) { return !progress || progress(have + received, file.size); };
        HttpResponse response;
        // Handlers are tried in order, so the two specific types stand before HubError. A stall
        // keeps its type and a cancellation passes unchanged.
        try {
            response = perform(request);
        } catch (const DownloadStalled& e) {
            throw DownloadStalled(std::string(e.what()) + " while downloading " + name +
                                  ": pull again to resume where it stopped");
        } catch (const DownloadCancelled&) {
            throw;
        } catch (const HubError& e) {
            throw HubError("The download of " + name + " broke off after " + human_bytes(have + received) + " (" +
                           e.what() + "): pull again to resume where it stopped");
        }
        // Looked at before the status, because a failed write ended the transfer whatever the
        // server answered.
        if (is_disk_full(write_error)) throw disk_full(have + received);
        if (write_error) throw HubError("Cannot write " + partial + ": " + std::strerror(write_error));
        if (stop != Stop::None) {
            // Bytes past the named size are not the file's: none of it is kept.
            const bool too_much = stop == Stop::TooMuch;
            // After a wrong range the file stays, since nothing of that answer was written.
            if (too_much) remove_partial();
            throw HubError("The server at " + printable(origin_of(url)) + " " + refusal +
                           (too_much ? ": the download was removed; try again later" : ": try again later"));
        }
        if (is_redirect(response.status)) {
            if (++redirects > kMaxRedirects) throw HubError("Too many redirects for " + name + "; try again later");
            url = resolve_location(url, response.header("location"));
            continue;
        }
        if (response.status == 416 && file.size >= 0 && have == file.size) break;
        if (response.status == 416) {  // what we have does not fit: start over
            if (++restarts > kMaxRestarts) {
                throw HubError("The server at " + printable(origin_of(url)) + " refuses every range of " + name +
                               " (416); try again later");
            }
            // Starting over from byte 0 means the next request no longer depends on what the file
            // held.
            if (const int e = out.truncate()) throw HubError("Cannot write " + partial + ": " + std::strerror(e));
            have = 0;
            continue;
        }
        if (response.status != 200 && response.status != 206) {
            throw HubError("Downloading " + name + " from " + printable(url) + " failed: the server answered " +
                           std::to_string(response.status));
        }
        // An empty 200 never reaches the sink, so the old bytes are still there and are removed
        // here.
        if (response.status == 200 && received == 0) {
            if (const int e = out.truncate()) throw HubError("Cannot write " + partial + ": " + std::strerror(e));
        }
        if (response.status == 200) have = 0;
        // With 1000 bytes present, a 206 bringing 4000 gives 5000; a 200 bringing 5000 starts from
        // 0 and gives 5000 too.
        have += received;
        // With no size to compare against, a transfer that ended without an error is taken as the
        // whole file.
        if (file.size < 0) break;
        if (have < file.size) {
            throw HubError("The download of " + name + " ended after " + human_bytes(have) + " of " +
                           human_bytes(file.size) + ": pull again to resume where it stopped");
        }
    }
    // Comes before the checks, so that a write error the system reports late is not missed.
    if (const int e = out.sync()) {
        if (is_disk_full(e)) throw disk_full(out.size());
        throw HubError("Cannot write " + partial + ": " + std::strerror(e));
    }
    if (file.size >= 0 && out.size() != file.size) {
        remove_partial();
        throw HubError("The download of " + name + " has a different size than the hub names (" +
                       human_bytes(file.size) + "): it was removed; pull again");
    }
    // Read back from the file, so bytes from earlier calls are covered as well.
    const std::string digest = sha256_of_file(partial);
    if (!file.sha256.empty() && digest != file.sha256) {
        // If the file stayed, the next call would find its size complete, fetch nothing and fail
        // here again.
        remove_partial();
        throw HubError("The download of " + name + " is corrupted: its SHA-256 is " + digest + ", the hub names " +
                       file.sha256 + ". It was removed; pull again");
    }
    // The blob id is a second choice, used only when the hub gave no SHA-256. With neither, the
    // computed digest is returned without a comparison.
    if (file.sha256.empty() && !file.git_blob.empty()) {
        const std::string blob = git_blob_id_of_file(partial);
        if (blob != file.git_blob) {
            remove_partial();
            throw HubError("The download of " + name + " is corrupted: its git blob id is " + blob +
                           ", the hub names " + file.git_blob + ". It was removed; pull again");
        }
    }
    return digest;
}

}  // namespace plumaris::hub
