// The hub client against the answers the real hub and the model cache in
// front of it give: refusals in their own words, large files served without
// a redirect, digests from the tree API, byte-level BPE repositories.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hub_error.h"
#include "language_model.h"
#include "pull.h"
#include "source_record.h"
#include "test_hub_server.h"
#include "variant_info.h"

namespace plumaris {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::TempDir;
using testing::TestHubServer;

// Forty hex digits, like a git commit. The checks of a model's source further down compare just
// the first twelve, c0ffee012345.
const std::string kCommit = "c0ffee0123456789abcdef0123456789abcdef01";
// The refusal cases assert that words such as "gated", "private" and "your token" are absent from
// messages that quote this text, so it must not contain them itself.
const std::string kPolicy = "Container policy allows only some Hugging Face models";

// GPT-2 with a byte-level BPE tokenizer, as openai-community's repositories
// hold one: the tiny model's configuration and weights, the tiny BPE files.
TestHubServer::Repo bpe_repo() {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    // The cache and digest tests need model.safetensors to be larger than the server's kLargeFile:
    // only such files are served directly or by redirect and get an "lfs" entry in the tree.
    for (const char* name : {"config.json", "model.safetensors"}) {
        repo.files[name] = read_file(fixture(std::string("models/tiny/") + name));
    }
    for (const char* name : {"vocab.json", "merges.txt"}) {
        repo.files[name] = read_file(fixture(std::string("bpe_tiny/") + name));
    }
    // These two are on offer so that the test of a whole pull can show they are left out: neither
    // is in the list of files it expects in the target folder.
    repo.files["README.md"] = "a model card";
    repo.files["generation_config.json"] = "{}";
    return repo;
}

TestHubServer::Repo wordpiece_repo() {
    TestHubServer::Repo repo;
    repo.commit = kCommit;
    for (const char* name : {"config.json", "model.safetensors", "vocab.txt"}) {
        repo.files[name] = read_file(fixture(std::string("models/tiny/") + name));
    }
    return repo;
}

hub::PullCallbacks model_check() {
    hub::PullCallbacks callbacks;
    // The loaded model is dropped at once. The lambda returns nothing, so a folder that cannot be
    // loaded can be reported to the pull only by an exception.
    callbacks.check = [](const std::string& dir) { load_model_directory(dir); };
    return callbacks;
}

// Every path below `dir`, with the bytes of the files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Anything that is not a regular file gets a marker, so an empty folder left behind also
        // makes two snapshots differ.
        out[fs::relative(entry.path(), dir).string()] =
            entry.is_regular_file() ? read_file(entry.path().string()) : std::string("<dir>");
    }
    return out;
}

bool has_control_bytes(const std::string& text) {
    // Taken as unsigned: where char is signed, the bytes of UTF-8 text would be negative and count
    // as below 0x20. The first byte of 对 is 0xe5, which would be -27.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// What `args` to plumaris-cli print on both streams, then its exit status.
std::string run_cli(const std::string& env, const std::string& args) {
    std::string out;
    FILE* pipe = ::popen((env + " " + PLUMARIS_CLI + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    // The status is put in the text so that callers search one string for both: a run that ends
    // with status 1 closes with "[exit 1]".
    return out + "\n[exit " + std::to_string(WEXITSTATUS(status)) + "]";
}

struct RefusalCase {
    const char* name;
    std::function<void(TestHubServer&)> arrange;
    std::string repo, revision, token;
    long status;
    std::vector<std::string> said;     // in the message
    std::vector<std::string> unsaid;   // never in it: causes the hub did not give
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, SaysWhichRepositoryWhatTheHubAnsweredAndWhatToDoAndLeavesNothing) {
    const RefusalCase& c = GetParam();
    TestHubServer server;
    server.add("uer/tiny", wordpiece_repo());
    auto gated = wordpiece_repo();
    gated.gated = true;
    server.add("owner/gated", gated);
    c.arrange(server);
    TempDir dir;
    // A nested path, so that even a parent folder created on the way to the target would show when
    // the snapshots are compared.
    const std::string target = dir / "models/variant";
    const auto before = snapshot(dir.path());
    const hub::HubApi api(hub::HubSettings{server.endpoint(), c.token});
    try {
        hub::pull(api, {c.repo, c.revision, target}, model_check());
        // FAIL returns from the test, so the checks below are skipped. Only HubRefusal is caught:
        // an exception of an unrelated type leaves the test body, and gtest counts it as a
        // failure.
        FAIL() << "the pull of a refused repository succeeded";
    } catch (const hub::HubRefusal& e) {
        const std::string message = e.what();
        for (const auto& piece : c.said) EXPECT_NE(message.find(piece), std::string::npos) << piece << "\n" << message;
        for (const auto& piece : c.unsaid) EXPECT_EQ(message.find(piece), std::string::npos) << piece << "\n" << message;
        // What to do instead, with the folder a model of the user's own goes to.
        EXPECT_NE(message.find("Pull another repository, or put a model folder of your own"), std::string::npos);
        EXPECT_NE(message.find(" in " + target), std::string::npos) << message;
        // The message quotes the hub's words, so raw escapes, bells or newlines in them would
        // reach the reader's terminal. The case reason_with_escapes sends all three and expects
        // them spelt out as \x1B, \x07 and \x0A.
        EXPECT_FALSE(has_control_bytes(message)) << message;
        EXPECT_EQ(e.repository, c.repo);
        EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(snapshot(dir.path()), before);  // no target, staging area or lock file
}

// Built at start-up from kPolicy, which must stay above it, since the globals of one file are
// initialised in order of definition. In the table, refusal_text alone refuses only repositories
// the server does not know. A reason of 1000 letters is quoted as its first 300 and "...", which
// is why a run of 301 must not appear.
const RefusalCase kRefusals[] = {
    {"unserved_as_the_cache_answers", [](TestHubServer& s) { s.refusal_text = kPolicy; },
     "uer/gpt2-chinese-cluecorpussmall", "main", "", 403,
     {"did not serve revision 'main' of repository uer/gpt2-chinese-cluecorpussmall",
      "it answered 403 Forbidden, saying \"" + kPolicy + "\""},
     {"gated", "private", "HF_TOKEN", "your token"}},
    {"unserved_with_a_token", [](TestHubServer& s) { s.refusal_text = kPolicy; }, "owner/other", "main",
     "secret-token", 403, {"403 Forbidden, saying \"" + kPolicy + "\""}, {"gated", "private", "your token"}},
    {"reason_with_escapes", [](TestHubServer& s) { s.refusal_text = "\x1b[2Jgo away\n\x07"; }, "owner/x", "main", "",
     403, {"saying \"\\x1B[2Jgo away\\x0A\\x07\""}, {"gated"}},
    {"reason_cut_to_a_line", [](TestHubServer& s) { s.refusal_text = std::string(1000, 'n'); }, "owner/x", "main", "",
     403, {"saying \"" + std::string(300, 'n') + "...\""}, {std::string(301, 'n')}},
    {"a_page_of_markup_is_no_reason", [](TestHubServer& s) { s.refusal_text = "<html><b>Forbidden</b></html>"; },
     "owner/x", "main", "", 403, {"403 Forbidden, giving no reason"}, {"<html>", "gated"}},
    {"bare_404_of_a_revision", [](TestHubServer& s) { s.bare_errors = true; }, "uer/tiny", "v9", "", 404,
     {"did not serve revision 'v9' of repository uer/tiny: it answered 404 Not Found, giving no reason"},
     {"private", "HF_TOKEN", "gated"}},
    {"hub_names_the_repository_unknown", [](TestHubServer&) {}, "owner/nothing", "main", "", 401,
     {"has no repository owner/nothing that it shows without a token",
      "401 Unauthorized (RepoNotFound), saying \"Repository not found\""},
     {"gated"}},
    {"hub_names_it_gated", [](TestHubServer&) {}, "owner/gated", "main", "", 401,
     {"Repository owner/gated is gated: the hub answered 401 Unauthorized (GatedRepo), saying \"Access to model "
      "owner/gated is restricted.",
      "set HF_TOKEN"},
     {"private"}},
    // The revision is described, its files refused: their HEAD has no body,
    // so the hub's words come from a GET; nothing is written before.
    {"a_file_refused_after_its_revision", [](TestHubServer& s) {
         // The server knows uer/tiny, so the text alone would not refuse it. refuse_files applies
         // the text to the /resolve/ paths, while the /api/ paths go on answering.
         s.refusal_text = kPolicy;
         s.refuse_files = true;
     }, "uer/tiny", "main", "", 403,
     {"did not serve config.json of repository uer/tiny: it answered 403 Forbidden, saying \"" + kPolicy + "\""},
     {"gated", "private", "HF_TOKEN"}},
};

// gtest makes this name part of the test's name, so each one must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

class CacheHubTest : public ::testing::Test {
protected:
    CacheHubTest() : api(hub::HubSettings{server.endpoint(), ""}) {
        server.direct_large = true;
        server.bare_errors = true;
        server.refusal_text = kPolicy;
        server.add("openai-community/tiny", bpe_repo());
        target = dir / "model";
    }

    // Must stay declared before `api`: members are initialised in this order, and the constructor
    // asks the server for its endpoint, whose port is known only once the server is built.
    TestHubServer server;
    hub::HubApi api;
    TempDir dir;
    std::string target;
};

// The cache serves the weights itself (200, SHA-256 as ETag, no X-Linked-*),
// and the repository's tokenizer is vocab.json with merges.txt.
TEST_F(CacheHubTest, ABytePairModelIsPulledVerifiedAndDescribed) {
    const auto result = hub::pull(api, {"openai-community/tiny", "main", target}, model_check());
    EXPECT_EQ(result.commit, kCommit);
    EXPECT_EQ(server.storage_requests(), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target)) names.push_back(entry.path().filename().string());
    // directory_iterator gives the names in no fixed order. README.md and generation_config.json
    // are missing from the expected list though the repository offers them, and source.json is in
    // it though the repository has no such file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "merges.txt", "model.safetensors", "source.json",
                                               "vocab.json"}));
    const auto record = hub::SourceRecord::read(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->repository, "openai-community/tiny");
    // The digests are computed anew from the files on disk. For the small files this is a value
    // the server never named, since it gives only their git blob ids.
    for (const auto& f : record->files) EXPECT_EQ(f.sha256, testing::sha256_hex(read_file(target + "/" + f.name)));

    const VariantInfo info = describe_model_directory(target);
    ASSERT_TRUE(info.present) << info.missing;
    EXPECT_EQ(info.family, "GPT-2");
    EXPECT_EQ(info.tokenizer, "byte-level BPE");
    EXPECT_EQ(info.vocabulary, 13);
    EXPECT_EQ(info.source, "openai-community/tiny@" + kCommit.substr(0, 12));
    EXPECT_EQ(model_summary(info), "GPT-2, 2 layers x 16, " + [&] {
                  char m[32];
                  std::snprintf(m, sizeof m, "%.1f", static_cast<double>(info.parameters) / 1e6);
                  return std::string(m);
              }() + " M parameters, F32, byte-level BPE tokenizer (13 tokens), context 12");
}

TEST_F(CacheHubTest, ACutDownloadFromTheCacheResumesWithARange) {
    // The next large body is announced in full but stops halfway. The server then counts the
    // switch down to 0, so the second pull gets all it asks for.
    server.cuts = 1;
    EXPECT_THROW(hub::pull(api, {"openai-community/tiny", "main", target}, model_check()), hub::HubError);
    const auto partial = fs::path(hub::staging_directory(target)) / "model.safetensors.part";
    ASSERT_TRUE(fs::exists(partial));
    // Read before the second pull, which uses up the part file. With 1000 bytes on disk, the range
    // asked for must be "bytes=1000-".
    const auto half = fs::file_size(partial);
    EXPECT_GT(half, 0u);
    hub::pull(api, {"openai-community/tiny", "main", target}, model_check());
    // Looks at the last request only, so the pull has to ask for the weights after everything else
    // and send nothing once they are in.
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(read_file(target + "/model.safetensors"), read_file(fixture("models/tiny/model.safetensors")));
}

// Where a HEAD names no digest, the tree API's does: the LFS SHA-256 for the
// weights, the git blob id for the small files. Where both name one, they
// must agree, as must the commit a file is served from.
TEST(TreeDigests, CatchWhatTheHeadsDoNotName) {
    struct Case {
        const char* name;
        bool direct;  // the cache's way, else the hub's redirect to the storage
        std::function<void(TestHubServer&)> arrange;
        const char* expected;
    };
    // hide_etags removes the digests from the file headers, so just the tree's are left to catch a
    // changed byte. tree_lies keeps the headers right and alters the tree's SHA-256. other_commit
    // changes X-Repo-Commit on the files but not the commit that the revision names.
    const Case cases[] = {
        {"weights corrupted, redirect", false, [](TestHubServer& s) { s.hide_etags = true; s.corrupt = true; },
         "its SHA-256 is"},
        {"weights corrupted, direct", true, [](TestHubServer& s) { s.hide_etags = true; s.corrupt = true; },
         "its SHA-256 is"},
        {"small file corrupted", true, [](TestHubServer& s) { s.hide_etags = true; s.corrupt_small = true; },
         "its git blob id is"},
        {"tree and head disagree", true, [](TestHubServer& s) { s.tree_lies = true; },
         "names two SHA-256 digests for model.safetensors"},
        {"file of another commit", true, [](TestHubServer& s) { s.other_commit = true; },
         "from commit eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee when asked for c0ffee"},
    };
    for (const auto& c : cases) {
        TestHubServer server;
        server.direct_large = c.direct;
        server.add("openai-community/tiny", bpe_repo());
        c.arrange(server);
        TempDir dir;
        const hub::HubApi api(hub::HubSettings{server.endpoint(), ""});
        // Stays empty if the pull succeeds, and then the search for the expected words fails, so
        // no separate check for a missing exception is needed.
        std::string message;
        try {
            hub::pull(api, {"openai-community/tiny", "main", dir / "model"}, model_check());
        } catch (const hub::HubError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        EXPECT_FALSE(fs::exists(dir / "model")) << c.name;
    }
}

// plumaris-cli: a refusal exits non-zero and creates nothing; a pulled BPE
// model is listed by `models` with its family and tokenizer.
TEST_F(CacheHubTest, TheCommandLineSaysTheRefusalAndModelsDescribesTheBytePairModel) {
    // The variables are set here so that the caller's own do not count: the empty HF_TOKEN
    // replaces one from the shell, and HF_HOME and the data folder point into the temporary
    // folder.
    const std::string env = "HF_ENDPOINT=" + server.endpoint() + " HF_TOKEN= HF_HOME=" + dir.path() +
                            " XDG_DATA_HOME=" + dir.path() + "/data";
    // The server does not have this repository, so refusal_text gives the 403. The refused pull
    // comes first, because the check that no data folder exists would fail after a successful one.
    const std::string refused = run_cli(env, "pull uer/gpt2-chinese-couplet --variant 对联");
    EXPECT_NE(refused.find("it answered 403 Forbidden, saying \"" + kPolicy + "\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("put a model folder of your own"), std::string::npos) << refused;
    EXPECT_NE(refused.find(dir.path() + "/data/plumaris/poemmodel"), std::string::npos) << refused;
    EXPECT_NE(refused.find("[exit 1]"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(dir / "data"));

    const std::string pulled = run_cli(env, "pull openai-community/tiny --variant 对联");
    ASSERT_NE(pulled.find("[exit 0]"), std::string::npos) << pulled;
    const std::string models = run_cli(env, "models");
    // Keeps the listing from the variant's own line on. Were the name missing, find would give
    // npos and substr would throw, which fails the test here.
    const std::string listed = models.substr(models.find("对联\n"));
    EXPECT_NE(listed.find("  GPT-2, 2 layers x 16, "), std::string::npos) << listed;
    EXPECT_NE(listed.find(" M parameters, F32, byte-level BPE tokenizer (13 tokens), context 12\n"), std::string::npos)
        << listed;
    EXPECT_NE(listed.find("from: openai-community/tiny@" + kCommit.substr(0, 12)), std::string::npos) << listed;
}

}  // namespace
}  // namespace plumaris
