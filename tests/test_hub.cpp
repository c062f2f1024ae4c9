// The hub client against a hub of the tests' own on the loopback address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/wait.h>

#include "fixtures.h"
#include "hub_api.h"
#include "hub_error.h"
#include "model_directory.h"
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

// The two ids must differ, because a pull decides whether it is up to date by the commit.
const std::string kCommit = "a3c5e7f90123456789abcdef0123456789abcdef";
const std::string kOtherCommit = "b4d6f8a10123456789abcdef0123456789abcdef";

TestHubServer::Repo model_repo(const std::string& fixture_dir, const std::string& commit = kCommit) {
    TestHubServer::Repo repo;
    repo.commit = commit;
    for (const auto& entry : fs::directory_iterator(fixture(fixture_dir))) {
        repo.files[entry.path().filename().string()] = read_file(entry.path().string());
    }
    repo.files["README.md"] = "a model card";
    return repo;
}

// The check reports a bad model by throwing from load_model_directory; the loaded model itself is
// discarded.
hub::PullCallbacks loading_check() {
    hub::PullCallbacks callbacks;
    callbacks.check = [](const std::string& dir) { load_model_directory(dir); };
    return callbacks;
}

// Returns an empty string when nothing is thrown, so a later search for message text fails as it
// should. Exceptions other than HubError pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const hub::HubError& e) {
        return e.what();
    }
    return "";
}

// The server must be declared before the api, because members are initialised in that order and
// the api needs the server's endpoint. Destruction runs the other way, so the api goes before the
// server it talks to.
class HubTest : public ::testing::Test {
protected:
    HubTest() : api(hub::HubSettings{server.endpoint(), "secret-token"}) {
        server.add("uer/tiny", model_repo("models/tiny"));
        target = dir / "model";
    }

    // Pulls revision main into target. By default the result must also load as a model before it
    // counts as installed.
    hub::PullResult pull(const std::string& repo, const hub::PullCallbacks& callbacks = loading_check()) {
        return hub::pull(api, {repo, "main", target}, callbacks);
    }

    TestHubServer server;
    hub::HubApi api;
    TempDir dir;
    // Nothing exists at this path until a pull installs a model or a test copies one there, so its
    // absence shows that a failed pull installed nothing.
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
    EXPECT_FALSE(fs::exists(hub::staging_directory(target)));
    EXPECT_NO_THROW(load_model_directory(target));

    const auto record = hub::SourceRecord::read(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->endpoint, server.endpoint());
    EXPECT_EQ(record->repository, "uer/tiny");
    EXPECT_EQ(record->commit, kCommit);
    // Config, vocabulary and weights. The README was not fetched, and the record does not list
    // itself.
    ASSERT_EQ(record->files.size(), 3u);
    for (const auto& f : record->files) {
        // Hashes the installed bytes rather than the fixture, so the record is checked against
        // what is really on disk.
        const std::string bytes = read_file(target + "/" + f.name);
        EXPECT_EQ(f.sha256, testing::sha256_hex(bytes)) << f.name;
        EXPECT_EQ(f.size, static_cast<int64_t>(bytes.size())) << f.name;
    }
}

TEST_F(HubTest, TheTokenGoesToTheHubButNotToTheRedirectTarget) {
    pull("uer/tiny");
    int hub_requests = 0, storage_requests = 0;
    for (const auto& r : server.requests()) {
        if (r.storage) {
            ++storage_requests;
            EXPECT_EQ(r.authorization, "") << r.path;
        } else {
            ++hub_requests;
            EXPECT_EQ(r.authorization, "Bearer secret-token") << r.path;
        }
    }
    // Without this the loop could pass with no hub request seen at all.
    EXPECT_GT(hub_requests, 0);
    EXPECT_EQ(storage_requests, 1);  // the weights: the only file above the size the hub redirects
}

TEST_F(HubTest, ARepeatedPullOfTheSameCommitDownloadsNothing) {
    pull("uer/tiny");
    // The server's log keeps growing across pulls, so the second pull is judged by the difference.
    const auto before = server.requests().size();
    const auto again = pull("uer/tiny");
    EXPECT_TRUE(again.up_to_date);
    EXPECT_EQ(again.downloaded_bytes, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);  // the revision's commit, nothing else
    EXPECT_NE(requests.back().path.find("/api/models/uer/tiny/revision/main"), std::string::npos);

    // The same id is registered again under kOtherCommit, so main no longer matches the recorded
    // commit and the pull must replace the files.
    server.add("uer/tiny", model_repo("models/tiny_f16", kOtherCommit));  // a new commit is pulled
    EXPECT_FALSE(pull("uer/tiny").up_to_date);
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny_f16/model.safetensors")));
}

TEST_F(HubTest, ACutDownloadResumesWithARangeRequest) {
    // Ends one storage transfer halfway. Only the weights are large enough to come from the
    // storage, so they are the file that is cut, and the second pull runs uncut.
    server.cuts = 1;
    const std::string message = error_of([&] { pull("uer/tiny"); });
    EXPECT_NE(message.find("pull again to resume"), std::string::npos) << message;
    // The partial bytes belong in the staging directory; nothing may appear at the target before
    // the model is complete.
    EXPECT_FALSE(fs::exists(target));
    const std::string partial = hub::staging_directory(target) + "/model.safetensors.part";
    const auto whole = fs::file_size(fixture("models/tiny/model.safetensors"));
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), whole / 2);

    const auto result = pull("uer/tiny");
    // Subtracting keeps odd sizes right: a file of 10001 bytes leaves 5000 on disk, resumes with
    // bytes=5000- and downloads 5001.
    EXPECT_EQ(result.downloaded_bytes, static_cast<int64_t>(whole - whole / 2));
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(whole / 2) + "-");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, AServerThatIgnoresTheRangeRestartsTheFile) {
    server.cuts = 1;
    // This failure just sets the scene by leaving half a file behind, so its message is dropped.
    error_of([&] { pull("uer/tiny"); });
    server.ignore_range = true;
    pull("uer/tiny");
    // The client did ask for a range but got the whole file. Appending that to the kept half would
    // give wrong bytes, so the comparison below proves that the file was started over.
    EXPECT_FALSE(server.requests().back().range.empty());
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, ACancelledDownloadKeepsItsBytesForTheNextPull) {
    hub::PullCallbacks cancel = loading_check();
    // Returning false cancels. The callback lets the download begin at zero bytes and stops it at
    // the first report of received data.
    cancel.progress = [](const hub::PullProgress& p) { return p.received == 0; };
    EXPECT_THROW(pull("uer/tiny", cancel), hub::DownloadCancelled);
    EXPECT_FALSE(fs::exists(target));
    // The staging directory has to outlive the cancellation, since it holds the bytes for the next
    // pull.
    EXPECT_TRUE(fs::exists(hub::staging_directory(target)));
    pull("uer/tiny");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

TEST_F(HubTest, AStalledConnectionEndsWithAMessageToPullAgain) {
    // The client gives up after one second while the server stays silent for five, so the stall is
    // noticed long before any data would arrive.
    api.set_stall_seconds(1);
    server.stall_ms = 5000;
    try {
        pull("uer/tiny");
        // Reached when nothing is thrown; an exception of another type escapes the handler and
        // fails the test as well.
        FAIL() << "a stalled download succeeded";
    } catch (const hub::DownloadStalled& e) {
        EXPECT_NE(std::string(e.what()).find("pull again to resume"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
}

// Failures that must leave the model that was there untouched.
struct FailureCase {
    const char* name;
    // Runs after the previous model is in place and before the pull, to set a fault or add a
    // repository.
    std::function<void(TestHubServer&)> arrange;
    const char* repo;
    const char* revision;
    const char* expected;  // part of the message
    bool downloads;        // whether the storage may be asked at all
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with the parameter, so each case gets its own server, client and temporary
// directory.
class HubFailureTest : public HubTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubFailureTest, LeavesThePreviousModelIntact) {
    const FailureCase& c = GetParam();
    // The previous model is the f16 fixture while the repositories serve files from models/tiny,
    // so a partly replaced model shows up as a byte difference.
    fs::copy(fixture("models/tiny_f16"), target);
    c.arrange(server);
    const std::string message = error_of([&] { hub::pull(api, {c.repo, c.revision, target}, loading_check()); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Errors that the hub's answers already reveal must end the pull before any weights are
    // requested. Cases that do download are not checked here.
    if (!c.downloads) EXPECT_EQ(server.storage_requests(), 0);
    for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
        EXPECT_EQ(read_file(target + "/" + name), read_file(fixture(std::string("models/tiny_f16/") + name))) << name;
    }
    // The previous model was copied without a source record, so a record here could only come from
    // the failed pull.
    EXPECT_FALSE(fs::exists(target + "/source.json"));
    // Unlike a cut or cancelled download, these failures may not leave a partial file: resuming
    // from corrupted bytes would only fail the hash again.
    EXPECT_FALSE(fs::exists(hub::staging_directory(target) + "/model.safetensors.part"));
}

const FailureCase kFailures[] = {
    {"corrupted", [](TestHubServer& s) { s.corrupt = true; }, "uer/tiny", "main", "SHA-256", true},
    {"gated", [](TestHubServer& s) {
         auto repo = model_repo("models/tiny");
         // The fixture's client sends secret-token, which is not the one token a gated repository
         // accepts.
         repo.gated = true;
         s.add("owner/gated", repo);
     }, "owner/gated", "main", "gives no access to repository owner/gated", false},
    {"unknown_repository", [](TestHubServer&) {}, "owner/nothing", "main", "has no repository owner/nothing", false},
    {"unknown_revision", [](TestHubServer&) {}, "uer/tiny", "v9", "has no such revision", false},
    {"no_vocabulary", [](TestHubServer& s) {
         auto repo = model_repo("models/tiny");
         // The expected message lists names in byte order, as the map keeps them, so the capital R
         // puts README.md before config.json.
         repo.files.erase("vocab.txt");
         s.add("owner/novocab", repo);
     }, "owner/novocab", "main", "it has no vocab.txt (it has README.md, config.json, model.safetensors)", false},
    {"no_weights", [](TestHubServer& s) {
         auto repo = model_repo("models/tiny");
         repo.files.erase("model.safetensors");
         s.add("owner/noweights", repo);
     }, "owner/noweights", "main", "no model.safetensors or pytorch_model.bin", false},
    {"does_not_load", [](TestHubServer& s) {
         auto repo = model_repo("models/tiny");
         // The download and its hashes are correct here; only the loading check can find the
         // mismatch. That is why this case expects storage requests.
         for (int i = 0; i < 8; ++i) repo.files["vocab.txt"] += "extra" + std::to_string(i) + "\n";  // ids beyond the logits
         s.add("owner/misfit", repo);
     }, "owner/misfit", "main", "does not load, so it was not installed", true},
    {"not_a_repository_id", [](TestHubServer&) {}, "../../etc", "main", "is not a repository id", false},
};

// Test names may hold only letters, digits and underscores and must be unique, which the name
// fields have to respect.
INSTANTIATE_TEST_SUITE_P(Failures, HubFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, AGatedRepositoryOpensWithTheRightToken) {
    auto repo = model_repo("models/tiny");
    repo.gated = true;
    server.add("owner/gated", repo);
    // An empty token stands for an anonymous client. Its message must point to the token variable,
    // whereas a client with a refused token is told that the token gives no access.
    const hub::HubApi anonymous(hub::HubSettings{server.endpoint(), ""});
    // No callbacks are needed, since the pull is refused before there is a model to check.
    const std::string message = error_of([&] { hub::pull(anonymous, {"owner/gated", "main", target}, {}); });
    EXPECT_NE(message.find("is gated or private"), std::string::npos) << message;
    EXPECT_NE(message.find("HF_TOKEN"), std::string::npos) << message;
    const hub::HubApi good(hub::HubSettings{server.endpoint(), "good-token"});
    hub::pull(good, {"owner/gated", "main", target}, loading_check());
    EXPECT_TRUE(fs::exists(target + "/model.safetensors"));
}

TEST_F(HubTest, WithoutSafetensorsThePytorchFileIsPulled) {
    server.add("owner/legacy", model_repo("models/tiny_legacy"));
    pull("owner/legacy");
    EXPECT_EQ(read_file(target + "/pytorch_model.bin"), read_file(fixture("models/tiny_legacy/pytorch_model.bin")));
    EXPECT_NO_THROW(load_model_directory(target));
}

TEST_F(HubTest, ACommitCanBeAskedForByItsId) {
    // Passes the commit where a branch name usually goes; the record must end up with that same
    // id.
    hub::pull(api, {"uer/tiny", kCommit, target}, loading_check());
    EXPECT_EQ(hub::SourceRecord::read(target)->commit, kCommit);
}

TEST_F(HubTest, ANamedVocabularyIsFetchedIntoTheTokenizersCache) {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    repo.files["vocab.txt"] = read_file(fixture("models/tiny/vocab.txt"));
    server.add("bert-base-chinese", repo);
    const char* old = std::getenv("XDG_CACHE_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv. The
    // environment is shared by the whole process, so it has to be put back for later tests.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    const std::string path = hub::ensure_named_vocabulary(api, "bert-base-chinese");
    EXPECT_EQ(path, dir / "plumaris/vocab/bert-base-chinese/vocab.txt");
    EXPECT_EQ(read_file(path), repo.files["vocab.txt"]);
    const auto asked = server.requests().size();
    hub::ensure_named_vocabulary(api, "bert-base-chinese");  // cached: no request
    EXPECT_EQ(server.requests().size(), asked);
    // A name outside the known vocabularies is refused instead of being looked up as a repository.
    EXPECT_NE(error_of([&] { hub::ensure_named_vocabulary(api, "my-model"); }).find("not a named vocabulary"),
              std::string::npos);
    // Tests the pointer, not the string, so a variable that was set but empty is restored as empty
    // rather than removed.
    if (old) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

// Runs the program through the shell with variables set for that one command. Error output is
// merged into the text and the exit code is appended, for example "[exit 0]", so callers can
// search for both in one string.
std::string run_cli(const std::string& env, const std::string& args) {
    std::string out;
    FILE* pipe = ::popen((env + " " + PLUMARIS_CLI + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    // Reads to the end before pclose, so a long output cannot block the program on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    return out + "\n[exit " + std::to_string(WEXITSTATUS(status)) + "]";
}

TEST_F(HubTest, TheCommandLinePullsIntoAVariantThatModelsThenDescribes) {
    // The data and hub directories point into the temporary directory, which keeps the user's own
    // models and saved token out of the test.
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= HF_HOME=" + dir.path() +
                            " XDG_DATA_HOME=" + dir.path() + "/data";
    const std::string pulled = run_cli(env, "pull uer/tiny --variant 对联");
    EXPECT_NE(pulled.find("[exit 0]"), std::string::npos) << pulled;
    // The names 对联 and poem both lead to this directory, which is why the later pull with poem
    // finds it up to date.
    const std::string variant = dir / "data/plumaris/poemmodel";
    EXPECT_EQ(read_file(variant + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
    const std::string models = run_cli(env, "models");
    // The listing shows the first 12 digits of the commit, here a3c5e7f90123.
    EXPECT_NE(models.find("uer/tiny@" + kCommit.substr(0, 12)), std::string::npos) << models;
    EXPECT_NE(run_cli(env, "pull uer/tiny --variant poem").find("Up to date"), std::string::npos);

    // An unknown variant must be named in the message and end with exit code 1.
    const std::string refused = run_cli(env, "pull uer/tiny --variant 小说");
    EXPECT_NE(refused.find("There is no variant '小说'"), std::string::npos) << refused;
    EXPECT_NE(refused.find("[exit 1]"), std::string::npos) << refused;
}

TEST_F(HubTest, TheCommandLineTokenizerFetchesANamedVocabulary) {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    repo.files["vocab.txt"] = read_file(fixture("models/tiny/vocab.txt"));
    server.add("bert-base-chinese", repo);
    // The cache directory is the temporary one and starts empty, so the vocabulary has to come
    // from the test server.
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= XDG_CACHE_HOME=" + dir.path();
    const std::string out = run_cli(env, "tokenize --vocab bert-base-chinese --text 星辰中");
    EXPECT_NE(out.find("\"tokens\":[\"星\",\"辰\",\"中\"]"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(dir / "plumaris/vocab/bert-base-chinese/vocab.txt"));
}

TEST(HubApiTest, AnUnreachableHubIsNamedWithWhatToCheck) {
    const hub::HubApi api(hub::HubSettings{"http://127.0.0.1:1", ""});  // nothing listens on port 1
    const std::string message = error_of([&] { api.revision("uer/tiny", "main"); });
    EXPECT_NE(message.find("Could not reach http://127.0.0.1:1"), std::string::npos) << message;
    EXPECT_NE(message.find("HF_ENDPOINT"), std::string::npos) << message;
    // An address without a scheme is refused by the constructor itself, before any request is
    // made.
    EXPECT_NE(error_of([] { hub::HubApi(hub::HubSettings{"huggingface.co", ""}); }).find("check HF_ENDPOINT"),
              std::string::npos);
}

TEST(HubSettingsTest, EndpointAndTokenComeFromTheEnvironment) {
    TempDir home;
    // The file ends in a newline that must not become part of the token.
    home.write("hf/token", "file-token\n");
    ::setenv("HF_ENDPOINT", "https://mirror.example/", 1);
    ::unsetenv("HF_TOKEN");
    ::setenv("HF_HOME", (home / "hf").c_str(), 1);
    auto s = hub::HubSettings::from_environment();
    // The trailing slash is dropped, so that paths can be appended without doubling it.
    EXPECT_EQ(s.endpoint, "https://mirror.example");
    EXPECT_EQ(s.token, "file-token");
    ::setenv("HF_TOKEN", "env-token", 1);
    // HF_HOME still points to the token file here, so this shows that the variable wins over the
    // file.
    EXPECT_EQ(hub::HubSettings::from_environment().token, "env-token");
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
    ::unsetenv("HF_HOME");
    EXPECT_EQ(hub::HubSettings::from_environment().endpoint, "https://huggingface.co");
}

}  // namespace
}  // namespace plumaris
