/*
 * Returns the path of a named model's vocabulary, asking the hub only when the cache has no such
 * file. The name must be known to the tokenizer before it is used as a repository.
 */
#include "named_vocabulary.h"

#include <filesystem>

#include "hub_error.h"
#include "tokenization_bert.h"

namespace plumaris::hub {

namespace fs = std::filesystem;

std::string ensure_named_vocabulary(const HubApi& api, const std::string& name) {
    if (!BertTokenizer::max_model_input_sizes().count(name)) {
        throw HubError("'" + name + "' is not a named vocabulary the tokenizer knows");
    }
    const fs::path dir = BertTokenizer::named_model_cache_dir(name);
    const fs::path file = dir / "vocab.txt";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file.string();
    const RepoRevision revision = api.revision(name, "main");
    const RemoteFile remote = api.file(name, revision.commit, "vocab.txt");
    fs::create_directories(dir);
    const fs::path partial = dir / "vocab.txt.part";
    // The limit is 16 MiB; the empty callback means no progress reports.
    api.download(remote, partial.string(), {}, int64_t(16) << 20);
    // Renamed only after the download succeeds, so the cache never shows a partial vocab.txt.
    fs::rename(partial, file);
    return file.string();
}

}  // namespace plumaris::hub
