// source.json: where a pulled model came from, kept in its directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plumaris::hub {

struct SourceFile {
    std::string name;
    std::string sha256;
    int64_t size = 0;
};

struct SourceRecord {
    std::string endpoint;
    std::string repository;
    std::string revision;  // as asked for
    std::string commit;
    std::vector<SourceFile> files;

    // Writes `directory`/source.json (through a temporary file).
    void write(const std::string& directory) const;
    // The record in `directory`, if there is a readable one.
    static std::optional<SourceRecord> read(const std::string& directory);
};

}  // namespace plumaris::hub
