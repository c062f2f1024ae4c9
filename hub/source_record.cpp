/*
 * Saves a record as source.json in a model directory and loads it back. Writing goes to a
 * temporary file that is then renamed over the old record, so a reader finds either the previous
 * record or the new one. Reading gives a complete record or none.
 */
#include "source_record.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "hub_error.h"

namespace plumaris::hub {

namespace fs = std::filesystem;

void SourceRecord::write(const std::string& directory) const {
    nlohmann::json json = {{"endpoint", endpoint}, {"repository", repository}, {"revision", revision},
                           {"commit", commit},     {"files", nlohmann::json::array()}};
    for (const auto& f : files) json["files"].push_back({{"name", f.name}, {"sha256", f.sha256}, {"size", f.size}});
    const fs::path path = fs::path(directory) / "source.json";
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary);
        out << json.dump(2) << '\n';
        if (!out) throw HubError("Cannot write " + temporary.string());
    }
    // The block above has closed the stream, so its buffered text is in the file before the
    // rename. A failure here throws std::filesystem::filesystem_error, not HubError.
    fs::rename(temporary, path);
}

std::optional<SourceRecord> SourceRecord::read(const std::string& directory) {
    std::ifstream in(fs::path(directory) / "source.json");
    if (!in) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(in);
        SourceRecord r;
        r.endpoint = json.at("endpoint").get<std::string>();
        r.repository = json.at("repository").get<std::string>();
        // Only the revision may be absent; another missing key, or a value of the wrong type,
        // throws and ends in nullopt.
        r.revision = json.value("revision", "");
        r.commit = json.at("commit").get<std::string>();
        for (const auto& f : json.at("files")) {
            r.files.push_back({f.at("name").get<std::string>(), f.at("sha256").get<std::string>(),
                               f.at("size").get<int64_t>()});
        }
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a damaged record is as good as none: the next pull rewrites it
    }
}

}  // namespace plumaris::hub
