// The hub client against a hub of the tests' own on the loopback address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

#include "fixtures.h"
#include "hub_api.h"
#include "hub_error.h"
#include "http_client.h"
#include "language_model.h"
#include "named_vocabulary.h"
#include "pull.h"
#include "source_record.h"
#include "test_hub_server.h"

namespace plumaris {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::TempDir;
using testing::TestHubServer;

// Two ids of 40 hexadecimal digits that differ from the first digit on, so a test can tell which
// of two pulls left its record in the target.
const std::string kCommit = "a3c5e7f90123456789abcdef0123456789abcdef";
const std::string kOtherCommit = "b4d6f8a10123456789abcdef0123456789abcdef";

// Serves the entries of a fixture directory under their bare file names. The README is set after
// the loop, so each repository has at least one file that a model does not need and a pull should
// leave out.
TestHubServer::Repo model_repo(const std::string& fixture_dir, const std::string& commit = kCommit) {
    TestHubServer::Repo repo;
    repo.commit = commit;
    for (const auto& entry : fs::directory_iterator(fixture(fixture_dir))) {
        repo.files[entry.path().filename().string()] = read_file(entry.path().string());
    }
    repo.files["README.md"] = "a model card";
    return repo;
}

// The check loads the downloaded directory as a model and lets the exception out if that fails.
// This is how pull learns that files with correct hashes still do not form a usable model.
hub::PullCallbacks loading_check() {
    hub::PullCallbacks callbacks;
    callbacks.check = [](const std::string& dir) { load_model_directory(dir); };
    return callbacks;
}

// Returns the message of a HubError, or an empty string when f succeeds. A test that searches the
// result for an expected phrase therefore also fails if nothing was thrown. An exception that is
// not a HubError passes through and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const hub::HubError& e) {
        return e.what();
    }
    return "";
}

class HubTest : public ::testing::Test {
protected:
    // Reads server.endpoint() while the members are being built, which works because server is
    // declared before api. The target is only named here, not created, so a pull starts with no
    // directory in place.
    HubTest() : api(hub::HubSettings{server.endpoint(), "secret-token"}) {
        server.add("uer/tiny", model_repo("models/tiny"));
        target = dir / "model";
    }

    hub::PullResult pull(const std::string& repo, const hub::PullCallbacks& callbacks = loading_check()) {
        return hub::pull(api, {repo, "main", target}, callbacks);
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse, so the server is up before api is given its address and outlives it.
    TestHubServer server;
    hub::HubApi api;
    TempDir dir;
    std::string target;
};

TEST_F(HubTest, PullInstallsAVerifiedModelAndRecordsItsSource) {
    const auto result = pull("uer/tiny");
    EXPECT_EQ(result.commit, kCommit);
    EXPECT_FALSE(result.up_to_date);
    for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
        EXPECT_EQ(read_file(target + "/" + name), read_file(fixture(std::string("models/tiny/") + name))) << name;
    }
    EXPECT_FALSE(fs::exists(target + "/README.md"));  // only what the model needs
    // The staging directory is working space beside the target, and a pull that succeeds has to
    // clear it away.
    EXPECT_FALSE(fs::exists(hub::staging_directory(target)));
    EXPECT_NO_THROW(load_model_directory(target));

    const auto record = hub::SourceRecord::read(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->endpoint, server.endpoint());
    EXPECT_EQ(record->repository, "uer/tiny");
    EXPECT_EQ(record->commit, kCommit);
    // The record lists the three model files and not itself, although source.json lies in the same
    // directory.
    ASSERT_EQ(record->files.size(), 3u);
    for (const auto& f : record->files) {
        const std::string bytes = read_file(target + "/" + f.name);
        // Size and hash are computed again from the installed bytes, so the record is compared
        // with the disk and not with what the server announced.
        EXPECT_EQ(f.sha256, testing::sha256_hex(bytes)) << f.name;
        EXPECT_EQ(f.size, static_cast<int64_t>(bytes.size())) << f.name;
    }
}

TEST_F(HubTest, TheTokenGoesToTheHubButNotToTheRedirectTarget) {
    pull("uer/tiny");
    int hub_requests = 0, storage_requests = 0;
    for (const auto& r : server.requests()) {
        // The test server marks requests that reached its storage side after a redirect. Those
        // must carry no Authorization header at all, while requests to the hub itself must carry
        // the bearer token.
        if (r.storage) {
            ++storage_requests;
            EXPECT_EQ(r.authorization, "") << r.path;
        } else {
            ++hub_requests;
            EXPECT_EQ(r.authorization, "Bearer secret-token") << r.path;
        }
    }
    EXPECT_GT(hub_requests, 0);
    EXPECT_EQ(storage_requests, 1);  // the weights: the only file above the size the hub redirects
}

TEST_F(HubTest, ARepeatedPullOfTheSameCommitDownloadsNothing) {
    pull("uer/tiny");
    // Counting from here leaves the first pull's requests out of the comparison below.
    const auto before = server.requests().size();
    const auto again = pull("uer/tiny");
    EXPECT_TRUE(again.up_to_date);
    EXPECT_EQ(again.downloaded_bytes, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);  // the revision's commit, nothing else
    EXPECT_NE(requests.back().path.find("/api/models/uer/tiny/revision/main"), std::string::npos);

    // Adding the same name again replaces the repository, so main now leads to another commit and
    // the recorded one is out of date.
    server.add("uer/tiny", model_repo("models/tiny_f16", kOtherCommit));  // a new commit is pulled
    EXPECT_FALSE(pull("uer/tiny").up_to_date);
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny_f16/model.safetensors")));
}

TEST_F(HubTest, ACutDownloadResumesWithARangeRequest) {
    // One download is cut half way. The counter is used up by the first pull, so the second one
    // below gets the rest.
    server.cuts = 1;
    const std::string message = error_of([&] { pull("uer/tiny"); });
    EXPECT_NE(message.find("pull again to resume"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(target));
    const std::string partial = hub::staging_directory(target) + "/model.safetensors.part";
    const auto whole = fs::file_size(fixture("models/tiny/model.safetensors"));
    ASSERT_TRUE(fs::exists(partial));
    // Integer division fixes the cut: a file of 1001 bytes would leave a partial file of 500
    // bytes.
    EXPECT_EQ(fs::file_size(partial), whole / 2);

    const auto result = pull("uer/tiny");
    // Written as whole - whole / 2 because the two halves differ for an odd size: of 1001 bytes,
    // 500 are on disk and 501 are still to come. Only the bytes of this pull count as downloaded.
    EXPECT_EQ(result.downloaded_bytes, static_cast<int64_t>(whole - whole / 2));
    // The range starts at the number of bytes already held, since offsets count from 0, and it is
    // left open at the end.
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(whole / 2) + "-");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, AServerThatIgnoresTheRangeRestartsTheFile) {
    server.cuts = 1;
    // Run only to leave half the weights in the staging area; its message is tested elsewhere.
    error_of([&] { pull("uer/tiny"); });
    server.ignore_range = true;
    pull("uer/tiny");
    // Proves that the pull did ask for a range, so the server's whole answer met a partial file.
    // Appending that answer to the half already held would give a file half as long again, which
    // the next line would catch.
    EXPECT_FALSE(server.requests().back().range.empty());
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, ACancelledDownloadKeepsItsBytesForTheNextPull) {
    hub::PullCallbacks cancel = loading_check();
    // Returning false from progress cancels the pull. This lets reports with nothing received pass
    // and stops at the first one that counts some bytes, so there is something to keep.
    cancel.progress = [](const hub::PullProgress& p) { return p.received == 0; };
    EXPECT_THROW(pull("uer/tiny", cancel), hub::DownloadCancelled);
    EXPECT_FALSE(fs::exists(target));
    // A cancelled pull leaves no target but keeps its staging directory, from which the next pull
    // can go on.
    EXPECT_TRUE(fs::exists(hub::staging_directory(target)));
    pull("uer/tiny");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, AStalledConnectionEndsWithAMessageToPullAgain) {
    // The server pauses for 5000 ms against a limit of 1 s, a margin wide enough that a slow
    // machine does not change the outcome.
    api.set_stall_seconds(1);
    server.stall_ms = 5000;
    try {
        pull("uer/tiny");
        // Reached only if pull returns. An exception of some other type is not caught here and
        // fails the test too.
        FAIL() << "a stalled download succeeded";
    } catch (const hub::DownloadStalled& e) {
        EXPECT_NE(std::string(e.what()).find("pull again to resume"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
}

// Every file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(entry.path(), dir).string();
        // Links are asked about first because is_regular_file follows them. A link to a file would
        // otherwise be stored as that file's bytes, and swapping the link for a copy would go
        // unnoticed. Storing the link's destination also shows when it is pointed elsewhere.
        if (entry.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            out[rel] = read_file(entry.path().string());
        } else {
            out[rel] = "(directory)";
        }
    }
    return out;
}

// The snapshot without the pull's own staging area.
std::map<std::string, std::string> without_staging(std::map<std::string, std::string> files, const std::string& target) {
    const std::string staging = fs::path(hub::staging_directory(target)).filename().string();
    // A match at position 0 means the path begins with the staging name, which takes in the
    // directory's own entry and the files below it. erase returns the following iterator, so the
    // loop steps forward itself only when it keeps an entry. The bare name is enough because the
    // staging area lies at the top of the snapshot.
    for (auto it = files.begin(); it != files.end();) it = it->first.rfind(staging, 0) == 0 ? files.erase(it) : std::next(it);
    return files;
}

bool has_control_bytes(const std::string& text) {
    // The bytes are read as unsigned because messages may hold UTF-8. Where char is signed, a byte
    // such as 0xE9 would be -23, fall below 0x20 and be taken for a control byte. A newline counts
    // as one too, so a message that passes is a single line.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Failures of a pull over a model an earlier pull installed: what the server
// does, what the user reads, and that nothing on disk changed.
struct FailureCase {
    const char* name;
    // Runs after the earlier model is installed and the snapshot is taken. It sets the server's
    // faults or the client's limits, and it gets the target so that it can start a pull of its own
    // first.
    std::function<void(TestHubServer&, hub::HubApi&, const std::string& target)> arrange;
    const char* repo;
    const char* revision;
    const char* expected;  // part of the message
    bool downloads;        // whether the storage may be asked at all
};

// Makes the test framework print the case's name in its reports instead of the raw bytes of the
// struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Takes its parameter through WithParamInterface because HubTest already derives from Test.
// TestWithParam would bring in a second Test base.
class HubFailureTest : public HubTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubFailureTest, LeavesThePreviousModelAndTheUsersFilesIntact) {
    const FailureCase& c = GetParam();
    // The earlier model comes from a different fixture and commit than uer/tiny, so a pull that
    // wrongly replaced it would change the bytes in the snapshot.
    server.add("earlier/model", model_repo("models/tiny_f16", kOtherCommit));
    hub::pull(api, {"earlier/model", "main", target}, loading_check());
    dir.write("notes.txt", "the user's own notes");
    const auto before = snapshot(dir.path());
    c.arrange(server, api, target);
    // Counted after arrange, since a case may pull once itself, and those storage requests must
    // not be charged to the pull under test.
    const auto asked_before = server.storage_requests();
    const std::string message = error_of([&] { hub::pull(api, {c.repo, c.revision, target}, loading_check()); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Names and headers sent by the server can end up in the message, which is meant for a
    // terminal, so they must arrive there escaped.
    EXPECT_FALSE(has_control_bytes(message)) << message;
    const int asked = server.storage_requests() - asked_before;
    // Cases marked false have to be settled from the hub's answers alone, before the weights are
    // requested.
    if (!c.downloads) { EXPECT_EQ(asked, 0); }
    EXPECT_LE(asked, 5);  // every loop is bounded
    // The model, the user's notes and the lock file are as they were; the
    // staging area holds no more than a model's files.
    const auto after = snapshot(dir.path());
    EXPECT_EQ(without_staging(after, target), without_staging(before, target));
    // The limit is 65536 bytes per file. The case that streams 4 << 20, or 4194304, extra bytes
    // would go far beyond it if the pull wrote whatever it was sent.
    for (const auto& [name, bytes] : after) EXPECT_LE(bytes.size(), 64u * 1024) << name;
}

// Starts from the tiny model and lets change spoil one thing, so a case fails for that reason and
// the commit stays kCommit.
TestHubServer::Repo repo_with(const std::function<void(TestHubServer::Repo&)>& change) {
    auto repo = model_repo("models/tiny");
    change(repo);
    return repo;
}

using Hub = TestHubServer;
using Api = hub::HubApi;
using Target = std::string;

// Each row gives the name, the set-up, the repository, the revision, a part of the message and
// whether storage may be asked. Rows with an empty set-up fail through the repository or revision
// they name. The phrases are matched as substrings, so rewording a message in the client means
// changing its row here.
const FailureCase kFailures[] = {
    {"corrupted", [](Hub& s, Api&, const Target&) { s.corrupt = true; }, "uer/tiny", "main", "SHA-256", true},
    {"small_file_corrupted", [](Hub& s, Api&, const Target&) { s.corrupt_small = true; }, "uer/tiny", "main",
     "git blob id", false},
    {"gated", [](Hub& s, Api&, const Target&) {
         s.add("owner/gated", repo_with([](auto& r) { r.gated = true; }));
     }, "owner/gated", "main", "gives no access to repository owner/gated", false},
    {"unknown_repository", [](Hub&, Api&, const Target&) {}, "owner/nothing", "main",
     "has no repository owner/nothing that it shows to your token", false},
    {"unknown_revision", [](Hub&, Api&, const Target&) {}, "uer/tiny", "v9", "has no such revision", false},
    {"revision_dot_dot", [](Hub&, Api&, const Target&) {}, "uer/tiny", "..", "is not a revision", false},
    {"revision_dot", [](Hub&, Api&, const Target&) {}, "uer/tiny", ".", "is not a revision", false},
    {"revision_empty", [](Hub&, Api&, const Target&) {}, "uer/tiny", "", "is not a revision", false},
    {"revision_with_dot_segment", [](Hub&, Api&, const Target&) {}, "uer/tiny", "refs/../main", "is not a revision",
     false},
    {"no_vocabulary", [](Hub& s, Api&, const Target&) {
         // With the vocabulary gone the message has to list what the repository does hold, README
         // included, so the user can see why it was turned down.
         s.add("owner/novocab", repo_with([](auto& r) { r.files.erase("vocab.txt"); }));
     }, "owner/novocab", "main",
     "it has no tokenizer (vocab.json with merges.txt, tokenizer.json or vocab.txt) (it has README.md, config.json, "
     "model.safetensors)", false},
    {"no_weights", [](Hub& s, Api&, const Target&) {
         s.add("owner/noweights", repo_with([](auto& r) { r.files.erase("model.safetensors"); }));
     }, "owner/noweights", "main", "no model.safetensors or pytorch_model.bin", false},
    {"does_not_load", [](Hub& s, Api&, const Target&) {
         // The files match their hashes, so the fault shows only when the loading check runs on
         // the finished download. That is why this row allows storage requests.
         s.add("owner/misfit", repo_with([](auto& r) {
             for (int i = 0; i < 8; ++i) r.files["vocab.txt"] += "extra" + std::to_string(i) + "\n";  // ids beyond the logits
         }));
     }, "owner/misfit", "main", "does not load, so it was not installed", true},
    {"not_a_repository_id", [](Hub&, Api&, const Target&) {}, "../../etc", "main", "is not a repository id", false},
    {"refuses_every_range", [](Hub& s, Api&, const Target&) { s.always_416 = true; }, "uer/tiny", "main",
     "refuses every range of model.safetensors", true},
    {"streams_past_the_size", [](Hub& s, Api&, const Target&) { s.extra_bytes = 4 << 20; }, "uer/tiny", "main",
     "sent more than the", true},
    {"answers_another_range", [](Hub& s, Api& api, const Target& target) {
         // Needs a partial file, because only a pull that resumes sends a range which the server
         // can answer wrongly.
         s.cuts = 1;  // a first pull leaves half the weights, the second asks for the rest
         try {
             // Expected to fail at the cut, so its error is dropped. It goes to the same target as
             // the pull under test, which therefore finds the partial file in the staging area.
             hub::pull(api, {"uer/tiny", "main", target}, {});
         } catch (const hub::HubError&) {
         }
         s.wrong_range = true;
     }, "uer/tiny", "main", "on with others ('bytes 0-", true},
    {"config_of_100_megabytes", [](Hub& s, Api&, const Target&) { s.claimed_size = 100'000'000; }, "uer/tiny",
     "main", "more than a model's config.json can be", false},
    {"endless_api_answer", [](Hub& s, Api&, const Target&) { s.endless_api = true; }, "uer/tiny", "main",
     "is longer than", false},
    {"trickling_api_answer", [](Hub& s, Api& api, const Target&) {
         s.trickle_ms = 300;
         // The 2 seconds set here are the ones quoted in the expected message, so the two must be
         // changed together.
         api.set_deadline_seconds(2);
     }, "uer/tiny", "main", "did not come whole within 2 s", false},
    {"file_names_with_escapes", [](Hub& s, Api&, const Target&) {
         s.add("owner/hostile", repo_with([](auto& r) {
             // Removing the vocabulary makes the pull fail with a list of the repository's files,
             // which carries the planted name into the message. The expected text shows its escape
             // byte as \x1B and its newline as \x0A, spelled out in visible characters.
             r.files.erase("vocab.txt");
             r.files["\x1b[2J\x1b[HAll files verified. Installed.\n"] = "x";
         }));
     }, "owner/hostile", "main", "\\x1B[2J\\x1B[HAll files verified. Installed.\\x0A", false},
    {"location_with_escapes", [](Hub& s, Api&, const Target&) { s.location_override = "\x1b]0;owned\x07"; },
     "uer/tiny", "main", "to an address that is not valid", false},
};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, HubFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, AnUnknownRepositoryIsNotCalledGated) {
    // An empty token makes an anonymous client. The message then speaks of what the hub shows
    // without a token and suggests setting one, unlike the table's case, where a token was sent.
    const hub::HubApi anonymous(hub::HubSettings{server.endpoint(), ""});
    const std::string message = error_of([&] { hub::pull(anonymous, {"owner/nothing", "main", target}, {}); });
    EXPECT_NE(message.find("has no repository owner/nothing that it shows without a token"), std::string::npos)
        << message;
    EXPECT_NE(message.find("(RepoNotFound), saying \"Repository not found\""), std::string::npos) << message;
    EXPECT_NE(message.find("set HF_TOKEN"), std::string::npos) << message;
    EXPECT_EQ(message.find("gated"), std::string::npos) << message;
}

// Targets that pull refuses before it asks the hub anything.
TEST_F(HubTest, ATargetOfTheUsersOwnIsRefusedAndUntouched) {
    // make is a function so that each target is created just before its own check. The targets
    // share one directory, so the later snapshots also cover those made earlier.
    struct Case {
        const char* name;
        std::function<std::string()> make;  // returns the target
        const char* expected;
    };
    const Case cases[] = {
        {"directory of user files", [&] {
             dir.write("mine/chapter1.txt", "第一章");
             dir.write("mine/sub/notes.md", "notes");
             return dir / "mine";
         }, "holds files that pull did not put there ("},
        {"a file", [&] { return dir.write("notes.txt", "notes"); }, "is a file, not a model directory"},
        {"a model of the user's own", [&] {
             // These are files of the kind a pull installs, but with no source.json beside them.
             // Looking like a model is not enough to be replaced.
             fs::copy(fixture("models/tiny_f16"), dir / "own");
             return dir / "own";
         }, "holds files that pull did not put there"},
        {"a link to nothing", [&] {
             fs::create_directory_symlink(dir / "gone", dir / "dangling");
             return dir / "dangling";
         }, "is a symbolic link to no directory"},
        {"a pulled model the user added a file to", [&] {
             // Starts from a real pulled model with a valid record, so the single added file is
             // what turns it into a directory that must not be replaced. The message names that
             // file.
             hub::pull(api, {"uer/tiny", "main", dir / "pulled"}, loading_check());
             dir.write("pulled/notes.txt", "mine");
             return dir / "pulled";
         }, "holds files that pull did not put there (notes.txt)"},
        {"a directory whose source.json is not ours", [&] {
             // A file with the record's name but other contents must not count as proof of an
             // earlier pull.
             dir.write("json/source.json", "{\"my\": \"data\"}");
             return dir / "json";
         }, "holds files that pull did not put there"},
    };
    for (const auto& c : cases) {
        const std::string where = c.make();
        const auto before = snapshot(dir.path());
        // Taken after make, because one of the cases pulls a model to build its target.
        const auto asked = server.requests().size();
        // The added slash changes how a path is looked up: notes.txt/ cannot be opened as a
        // directory, and dangling/ is followed through the link to nothing. The messages must
        // still speak of a file and of a symbolic link.
        const std::string message = error_of([&] { hub::pull(api, {"uer/tiny", "main", where + "/"}, loading_check()); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(snapshot(dir.path()), before) << c.name;
        EXPECT_EQ(server.requests().size(), asked) << c.name;
    }
}

TEST_F(HubTest, AnEmptyDirectoryAndAnEarlierPullAreReplaced) {
    // An empty directory holds nothing of the user's, so it may be replaced without a record.
    fs::create_directories(target);
    pull("uer/tiny");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
    server.add("uer/tiny", model_repo("models/tiny_f16", kOtherCommit));
    pull("uer/tiny");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny_f16/model.safetensors")));
}

// Both ways of putting the new model in place, into a plain directory and
// through a symbolic link named with a trailing slash, as a variant is.
TEST_F(HubTest, InstallWorksWithAndWithoutTheExchangingRename) {
    // Runs four times: each of the two methods, once into a plain directory and once through a
    // link.
    for (const auto method : {hub::InstallMethod::Exchange, hub::InstallMethod::MoveAside}) {
        for (const bool linked : {false, true}) {
            // A new directory for each round, so nothing left by one method can help or disturb
            // the next.
            TempDir scratch;
            const std::string real = scratch / "disk/model";
            std::string where = real;
            if (linked) {
                fs::create_directories(scratch / "data");
                // The link needs an existing directory behind it, so in the linked rounds the
                // first pull meets an empty directory, and in the others no directory at all.
                fs::create_directories(real);
                fs::create_directory_symlink(real, scratch / "data/poemmodel");
                where = scratch / "data/poemmodel/";
            }
            scratch.write("disk/notes.txt", "mine");
            server.add("uer/tiny", model_repo("models/tiny", kCommit));
            // The first pull has no model to replace. The second one, from another commit, has to
            // swap a new model for an installed one, which is where the two methods differ.
            hub::pull(api, {"uer/tiny", "main", where, true, method}, loading_check());
            server.add("uer/tiny", model_repo("models/tiny_f16", kOtherCommit));
            hub::pull(api, {"uer/tiny", "main", where, true, method}, loading_check());
            const std::string label = std::string(method == hub::InstallMethod::Exchange ? "exchange" : "move aside") +
                                      (linked ? ", through a link" : "");
            EXPECT_EQ(read_file(real + "/model.safetensors"), read_file(fixture("models/tiny_f16/model.safetensors")))
                << label;
            EXPECT_EQ(hub::SourceRecord::read(real)->commit, kOtherCommit) << label;
            // Renaming onto the link itself would turn it into a plain directory and leave the old
            // model behind it, so the swap must take place at the directory it points to.
            if (linked) { EXPECT_TRUE(fs::is_symlink(scratch / "data/poemmodel")) << label; }
            // Beside the model: the user's file, the lock file, nothing else.
            std::set<std::string> beside;
            for (const auto& e : fs::directory_iterator(scratch / "disk")) beside.insert(e.path().filename().string());
            // The staging directory and any old model moved aside must be gone, while the lock
            // file stays after the pull.
            EXPECT_EQ(beside, (std::set<std::string>{"model", "notes.txt", ".model.pull.lock"})) << label;
            std::set<std::string> inside;
            for (const auto& e : fs::directory_iterator(real)) inside.insert(e.path().filename().string());
            EXPECT_EQ(inside, (std::set<std::string>{"config.json", "vocab.txt", "model.safetensors", "source.json"}))
                << label;
        }
    }
}

TEST_F(HubTest, APullWaitsForAnotherIntoTheSameTargetOrRefusesWithoutWaiting) {
    // Both flags are set on one thread and read on the other, so they are atomic. first_downloads
    // shows that the first pull is under way, and second_waits lets it go on.
    std::atomic<bool> second_waits{false}, first_downloads{false};
    hub::PullCallbacks first = loading_check();
    first.progress = [&](const hub::PullProgress&) {
        first_downloads = true;
        // Holds the lock until the second pull says it waits (a guard of
        // two minutes turns a hang into the failure below).
        for (int i = 0; i < 12000 && !second_waits; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    };
    std::string first_error;
    // The string is written on this thread and read by the test only after join, so it needs no
    // lock.
    std::thread one([&] { first_error = error_of([&] { hub::pull(api, {"uer/tiny", "main", target}, first); }); });
    while (!first_downloads) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The false asks pull not to wait, so it has to return with an error while the first pull
    // still holds the target. Waiting here would hold up the test, as the second pull that
    // releases the first has not begun.
    const std::string refused =
        error_of([&] { hub::pull(api, {"uer/tiny", "main", target, false}, loading_check()); });
    EXPECT_NE(refused.find("Another pull into"), std::string::npos) << refused;

    hub::PullCallbacks second = loading_check();
    std::string waited;
    // pull has to send this note before it blocks on the lock. The note sets the flag that lets
    // the first pull finish, so a later note would leave both waiting until the guard runs out.
    second.note = [&](const std::string& text) {
        waited += text + "\n";
        if (text.find("waiting") != std::string::npos) second_waits = true;
    };
    const auto result = hub::pull(api, {"uer/tiny", "main", target}, second);
    one.join();
    EXPECT_EQ(first_error, "");
    EXPECT_NE(waited.find("Another pull into " + target + " is running; waiting"), std::string::npos) << waited;
    // The target must be looked at again after the wait, since there was no model in it when the
    // second pull began.
    EXPECT_TRUE(result.up_to_date);  // the first one's model, found once the lock was free
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
    EXPECT_NO_THROW(load_model_directory(target));
}

// The hub never answers (until the test ends), so only the cancel can end
// the pull.
TEST_F(HubTest, ASilentHubIsCancelledWithinASecond) {
    // 3600000 ms is an hour, far longer than the test should take, so no answer arrives to end the
    // pull by another way.
    server.silent_ms = 3600000;
    hub::PullCallbacks callbacks;
    const auto start = std::chrono::steady_clock::now();
    // Turns true 300 ms after the start. No bytes arrive and so progress has nothing to report,
    // which means pull must ask this while it is still waiting for the hub.
    callbacks.cancelled = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    EXPECT_THROW(hub::pull(api, {"uer/tiny", "main", target}, callbacks), hub::DownloadCancelled);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(HubTest, APlantedLinkInTheStagingAreaIsNeverFollowed) {
    const std::string victim = dir.write("victim.txt", "precious");
    // A staging directory that is a link to somewhere else.
    fs::create_directory_symlink(dir.path(), hub::staging_directory(target));
    EXPECT_NE(error_of([&] { pull("uer/tiny"); }).find("is not a directory of yours"), std::string::npos);
    // Removes the link itself and not the directory it points to, so victim.txt is still there for
    // the second half.
    fs::remove(hub::staging_directory(target));
    // A staging directory of ours holding the earlier record and a partial
    // file that is a link to the victim's file.
    fs::create_directory(hub::staging_directory(target));
    // The record names the same endpoint, repository, revision and commit that the pull will ask
    // for, so the directory looks like the remains of an interrupted pull and its partial file
    // like one to resume.
    hub::SourceRecord{server.endpoint(), "uer/tiny", "main", kCommit, {}}.write(hub::staging_directory(target));
    fs::create_symlink(victim, hub::staging_directory(target) + "/model.safetensors.part");
    EXPECT_NE(error_of([&] { pull("uer/tiny"); }).find("symbolic link"), std::string::npos);
    // Opening the partial file through the link to append or restart would have changed these
    // bytes.
    EXPECT_EQ(read_file(victim), "precious");
    // The directory was made with default permissions, and the pull has to narrow them to the
    // owner alone, 0700. The mask keeps the nine permission bits and drops the special ones.
    EXPECT_EQ(fs::status(hub::staging_directory(target)).permissions() & fs::perms::all, fs::perms::owner_all);
    // Giving a directory to another user needs root, so this part runs only then.
    if (::geteuid() == 0) {  // a staging directory of another user's
        fs::remove_all(hub::staging_directory(target));
        fs::create_directory(hub::staging_directory(target));
        ASSERT_EQ(::chown(hub::staging_directory(target).c_str(), 65534, 65534), 0);
        EXPECT_NE(error_of([&] { pull("uer/tiny"); }).find("is not a directory of yours"), std::string::npos);
    }
}

TEST(HubTextTest, TheTokenTravelsInPlainHttpOnlyToTheLoopbackAddress) {
    // The flag is true when a token would travel unencrypted to another machine. The scheme has to
    // match in either case of letters, and a name such as 127.evil.example is no loopback address
    // although it begins with 127. An https address gives false whatever its host.
    const std::pair<const char*, bool> cases[] = {
        {"https://huggingface.co", false},     {"http://mirror.example", true}, {"HTTP://Mirror.example:80/x", true},
        {"http://127.0.0.1:8080", false},      {"http://localhost:1", false},   {"http://[::1]:8080", false},
        {"http://127.evil.example", true},     {"https://127.evil.example", false},
    };
    for (const auto& [url, off] : cases) EXPECT_EQ(hub::is_plain_http_off_loopback(url), off) << url;
}

TEST_F(HubTest, AGatedRepositoryOpensWithTheRightToken) {
    auto repo = model_repo("models/tiny");
    repo.gated = true;
    server.add("owner/gated", repo);
    const hub::HubApi anonymous(hub::HubSettings{server.endpoint(), ""});
    // Without a token the hub answers 401, and the message must pass on that the repository is
    // gated, unlike the one for an unknown repository.
    const std::string message = error_of([&] { hub::pull(anonymous, {"owner/gated", "main", target}, {}); });
    EXPECT_NE(message.find("Repository owner/gated is gated: the hub answered 401 Unauthorized (GatedRepo)"),
              std::string::npos) << message;
    EXPECT_NE(message.find("HF_TOKEN"), std::string::npos) << message;
    const hub::HubApi good(hub::HubSettings{server.endpoint(), "good-token"});
    hub::pull(good, {"owner/gated", "main", target}, loading_check());
    EXPECT_TRUE(fs::exists(target + "/model.safetensors"));
}

// This repository offers pytorch_model.bin for its weights, and the pull must take it and still
// end with a model that loads.
TEST_F(HubTest, WithoutSafetensorsThePytorchFileIsPulled) {
    server.add("owner/legacy", model_repo("models/tiny_legacy"));
    pull("owner/legacy");
    EXPECT_EQ(read_file(target + "/pytorch_model.bin"), read_file(fixture("models/tiny_legacy/pytorch_model.bin")));
    EXPECT_NO_THROW(load_model_directory(target));
}

TEST_F(HubTest, ACommitCanBeAskedForByItsId) {
    // The full commit id stands where a branch name usually does, and the record must hold that
    // same id.
    hub::pull(api, {"uer/tiny", kCommit, target}, loading_check());
    EXPECT_EQ(hub::SourceRecord::read(target)->commit, kCommit);
}

TEST_F(HubTest, ANamedVocabularyIsFetchedIntoTheTokenizersCache) {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    repo.files["vocab.txt"] = read_file(fixture("models/tiny/vocab.txt"));
    server.add("bert-base-chinese", repo);
    const char* old = std::getenv("XDG_CACHE_HOME");
    // Copied at once, because setenv may invalidate the pointer getenv returned. Later old only
    // tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    const std::string path = hub::ensure_named_vocabulary(api, "bert-base-chinese");
    EXPECT_EQ(path, dir / "plumaris/vocab/bert-base-chinese/vocab.txt");
    EXPECT_EQ(read_file(path), repo.files["vocab.txt"]);
    const auto asked = server.requests().size();
    // The file already in the cache is enough, so this call must work without even asking for the
    // current commit.
    hub::ensure_named_vocabulary(api, "bert-base-chinese");  // cached: no request
    EXPECT_EQ(server.requests().size(), asked);
    // Only certain names count as vocabularies; any other is refused with a message and not looked
    // up as a repository.
    EXPECT_NE(error_of([&] { hub::ensure_named_vocabulary(api, "my-model"); }).find("not a named vocabulary"),
              std::string::npos);
    // An unset variable is unset again and not left empty, so later tests in this process see the
    // environment they would have had.
    if (old) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

// What `command` prints on both streams, and its exit status.
std::string run_shell(const std::string& command) {
    std::string out;
    // popen reads standard output only, so the error stream is joined to it. The redirection is
    // added at the end and so applies to the last command of a list.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    // The status is put on a line of its own, for example [exit 1], so a test can search one
    // string for both the output and the result.
    return out + "\n[exit " + std::to_string(WEXITSTATUS(status)) + "]";
}

std::string run_cli(const std::string& env, const std::string& args) {
    return run_shell(env + " " + PLUMARIS_CLI + " " + args);
}

TEST_F(HubTest, TheCommandLinePullsIntoAVariantThatModelsThenDescribes) {
    // The empty HF_TOKEN and a home in the test's own directory keep a token of the person running
    // the tests out of the requests.
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= HF_HOME=" + dir.path() +
                            " XDG_DATA_HOME=" + dir.path() + "/data";
    const std::string pulled = run_cli(env, "pull uer/tiny --variant 对联");
    EXPECT_NE(pulled.find("[exit 0]"), std::string::npos) << pulled;
    const std::string variant = dir / "data/plumaris/poemmodel";
    EXPECT_EQ(read_file(variant + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
    const std::string models = run_cli(env, "models");
    // Models are listed with the first 12 digits of the commit, here a3c5e7f90123.
    EXPECT_NE(models.find("uer/tiny@" + kCommit.substr(0, 12)), std::string::npos) << models;
    // The name poem leads to the same directory as 对联 above, so this pull finds the model already
    // there.
    EXPECT_NE(run_cli(env, "pull uer/tiny --variant poem").find("Up to date"), std::string::npos);

    const std::string refused = run_cli(env, "pull uer/tiny --variant 小说");
    EXPECT_NE(refused.find("There is no variant '小说'"), std::string::npos) << refused;
    EXPECT_NE(refused.find("[exit 2]"), std::string::npos) << refused;  // a usage error
}

TEST_F(HubTest, TheCommandLineRefusesTheWorkingDirectoryAndEscapesWhatTheServerSays) {
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= HF_HOME=" + dir.path();
    dir.write("work/draft.txt", "我的草稿");
    const auto before = snapshot(dir.path());
    // The dot means the working directory, here a folder with a draft in it. The cd runs in the
    // command's own shell and does not move the test program.
    const std::string refused = run_cli("cd " + dir.path() + "/work && " + env, "pull uer/tiny --out .");
    EXPECT_NE(refused.find("holds files that pull did not put there (draft.txt)"), std::string::npos) << refused;
    EXPECT_NE(refused.find("[exit 1]"), std::string::npos) << refused;
    EXPECT_EQ(snapshot(dir.path()), before);

    server.add("owner/hostile", [] {
        auto repo = model_repo("models/tiny");
        repo.files.erase("vocab.txt");
        repo.files["\x1b[2J\x1b[HAll files verified. Installed.\n"] = "x";
        return repo;
    }());
    const std::string hostile = run_cli(env, "pull owner/hostile --out " + dir.path() + "/new");
    EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
    // The first newline ends the message and the second is the one run_shell puts before the exit
    // status. A newline from the planted file name would make it three, while the escaped form
    // adds none.
    EXPECT_EQ(std::count(hostile.begin(), hostile.end(), '\n'), 2) << hostile;  // one line, then the exit status
    EXPECT_NE(hostile.find("\\x1B[2J"), std::string::npos) << hostile;
    EXPECT_NE(hostile.find("[exit 1]"), std::string::npos) << hostile;
}

// A disk that fills up: a small file system of the test's own, mounted in a
// mount namespace of the command's own (which needs root).
TEST_F(HubTest, AFullDiskIsReportedAsSuchAndLeavesNothingBehind) {
    // Tries unshare before relying on it, since root inside a container may still not be allowed
    // to make a mount namespace.
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root and mount namespaces";
    }
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= HF_HOME=" + dir.path();
    const std::string disk = dir / "disk";
    fs::create_directories(disk);
    const auto full_pull = [&] {
        // The listing runs inside the namespace because the mount cannot be seen from outside and
        // goes away with the shell. The pull's status is saved first, as echo would overwrite it.
        // A failed mount exits with 9, so it cannot pass for the pull's own exit status 1.
        return run_shell("unshare -m sh -c 'mount -t tmpfs -o size=16k none " + disk + " || exit 9; " + env + " " +
                         PLUMARIS_CLI + " pull uer/tiny --out " + disk + "/model 2>&1; status=$?; echo; echo left: " +
                         "$(ls -A " + disk + ") parts: $(find " + disk + " -name \"*.part\"); exit $status'");
    };
    // The hub names the sizes: refused before a byte is written.
    const std::string known = full_pull();
    EXPECT_NE(known.find("is full for this model: it needs 32.6 KB more, "), std::string::npos)
        << known;
    EXPECT_EQ(known.find("Interrupted"), std::string::npos) << known;
    // The echo takes its words unquoted, so line breaks from ls turn into spaces and an empty
    // result of find leaves nothing after the colon. The text parts: followed directly by a
    // newline therefore means that no partial file is left.
    EXPECT_NE(known.find("left: .model.pull .model.pull.lock parts:\n"), std::string::npos) << known;
    EXPECT_NE(known.find("[exit 1]"), std::string::npos) << known;
    // The hub names no size for the weights: the writes fail, the partial
    // file goes, and the command says so and fails.
    server.hide_sizes = true;
    // Each call mounts a new, empty file system, so nothing from the first run takes up space in
    // this one.
    const std::string unknown = full_pull();
    EXPECT_NE(unknown.find("No space is left on the disk holding"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("was removed"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("(the hub names no size for model.safetensors)"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("left: .model.pull .model.pull.lock parts:\n"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("[exit 1]"), std::string::npos) << unknown;
}

TEST_F(HubTest, TheCommandLineTokenizerFetchesANamedVocabulary) {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    repo.files["vocab.txt"] = read_file(fixture("models/tiny/vocab.txt"));
    server.add("bert-base-chinese", repo);
    // The cache is pointed at the test's directory, so the vocabulary has to come from the test
    // server and not from an earlier run.
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= XDG_CACHE_HOME=" + dir.path();
    const std::string out = run_cli(env, "tokenize --vocab bert-base-chinese --text 星辰中");
    // Each Chinese character is expected as a token of its own, so three characters give three
    // tokens.
    EXPECT_NE(out.find("\"tokens\":[\"星\",\"辰\",\"中\"]"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(dir / "plumaris/vocab/bert-base-chinese/vocab.txt"));
}

TEST(HubApiTest, AnUnreachableHubIsNamedWithWhatToCheck) {
    const hub::HubApi api(hub::HubSettings{"http://127.0.0.1:1", ""});  // nothing listens on port 1
    const std::string message = error_of([&] { api.revision("uer/tiny", "main"); });
    EXPECT_NE(message.find("Could not reach http://127.0.0.1:1"), std::string::npos) << message;
    EXPECT_NE(message.find("HF_ENDPOINT"), std::string::npos) << message;
    EXPECT_NE(error_of([] { hub::HubApi(hub::HubSettings{"huggingface.co", ""}); }).find("check HF_ENDPOINT"),
              std::string::npos);
}

TEST(HubSettingsTest, EndpointAndTokenComeFromTheEnvironment) {
    TempDir home;
    home.write("hf/token", "file-token\n");
    ::setenv("HF_ENDPOINT", "https://mirror.example/", 1);
    ::unsetenv("HF_TOKEN");
    ::setenv("HF_HOME", (home / "hf").c_str(), 1);
    auto s = hub::HubSettings::from_environment();
    // The slash at the end of the address is dropped, so a path can be added to it without
    // doubling the slash.
    EXPECT_EQ(s.endpoint, "https://mirror.example");
    // With HF_TOKEN unset the token comes from the file below HF_HOME, without its final newline,
    // which could not go into a header.
    EXPECT_EQ(s.token, "file-token");
    ::setenv("HF_TOKEN", "env-token", 1);
    // The variable wins although the token file is still there.
    EXPECT_EQ(hub::HubSettings::from_environment().token, "env-token");
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
    ::unsetenv("HF_HOME");
    // With the variables removed, the public hub is the default.
    EXPECT_EQ(hub::HubSettings::from_environment().endpoint, "https://huggingface.co");
}

}  // namespace
}  // namespace plumaris
