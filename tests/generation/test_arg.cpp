/*
 * Checks how a variant's index or typed name leads to a model directory, and what is reported
 * about the files found there. The tests steer the lookup through HOME and XDG_DATA_HOME, which
 * belong to the whole process, so each test that sets XDG_DATA_HOME unsets it at its end.
 * Temporary directories stand in for the user's data directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "arg.h"
#include "gpt2_model.h"
#include "language_model.h"
#include "variant_info.h"
#include "fixtures.h"

namespace plumaris {
namespace {
using testing::fixture;

struct EnvCase {
    const char* xdg;  // nullptr: unset
    const char* expected;
};

TEST(UserVariantDir, FollowsTheBaseDirectoryRules) {
    ::setenv("HOME", "/home/writer", 1);
    // An empty or relative XDG_DATA_HOME counts as unset, so the last three cases share the path
    // under HOME.
    for (const auto& c : {EnvCase{"/data", "/data/plumaris/poemmodel/"},
                          EnvCase{nullptr, "/home/writer/.local/share/plumaris/poemmodel/"},
                          EnvCase{"", "/home/writer/.local/share/plumaris/poemmodel/"},
                          EnvCase{"relative/dir", "/home/writer/.local/share/plumaris/poemmodel/"}}) {
        // setenv needs a real string, so the null case has to remove the variable instead.
        if (c.xdg) {
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        EXPECT_EQ(user_variant_dir(3), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    ::unsetenv("XDG_DATA_HOME");
    // The variants run from 0 to 3, so 4 is the first index out of range.
    EXPECT_THROW(user_variant_dir(4), std::out_of_range);
}

TEST(VariantDir, TheUsersDirectoryWinsWhileItExists) {
    testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    EXPECT_EQ(variant_dir(1), resource_path("fightmodel/"));
    std::filesystem::create_directories(home / "plumaris/fightmodel");
    EXPECT_EQ(variant_dir(1), home / "plumaris/fightmodel/");
    Arg arg;
    arg.select(1);
    EXPECT_EQ(arg.tokenizer_path, home / "plumaris/fightmodel/vocab.txt");
    // With the directory gone the same call must fall back again, so an earlier answer may not be
    // kept.
    std::filesystem::remove_all(home / "plumaris");
    EXPECT_EQ(variant_dir(1), resource_path("fightmodel/"));
    ::unsetenv("XDG_DATA_HOME");
}

TEST(DescribeVariant, WhatTheDirectoryHolds) {
    testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    namespace fs = std::filesystem;
    const fs::path poem = home / "plumaris/poemmodel";
    fs::create_directories(poem);
    fs::copy(fixture("models/tiny_f16"), poem);
    home.write("plumaris/poemmodel/source.json",
               R"({"endpoint": "http://127.0.0.1:1", "repository": "someone/poems", "commit": "0123456789abcdef0123"})");
    const VariantInfo v = describe_variant(3);
    EXPECT_TRUE(v.present) << v.missing;
    EXPECT_EQ(v.directory, poem.string() + "/");
    EXPECT_EQ(v.precision, "F16");
    EXPECT_EQ(v.parameters, load_language_model(poem.string(), "cpu")->parameter_count());
    EXPECT_EQ(v.context, 12);
    // The commit is cut to its first 12 characters: 0123456789abcdef0123 becomes 0123456789ab.
    EXPECT_EQ(v.source, "someone/poems@0123456789ab");
    // Strictly greater, because the total also counts files beside the weights.
    EXPECT_GT(v.bytes, fs::file_size(poem / "model.safetensors"));

    // Both are removed so that one message has to list both gaps, weights first.
    fs::remove(poem / "vocab.txt");
    fs::remove(poem / "model.safetensors");
    const VariantInfo broken = describe_variant(3);
    EXPECT_FALSE(broken.present);
    EXPECT_EQ(broken.missing, "model.safetensors or pytorch_model.bin, a tokenizer (vocab.json with merges.txt, tokenizer.json or vocab.txt)");
    ::unsetenv("XDG_DATA_HOME");
}

TEST(FindVariant, ByLabelOrPrefix) {
    // "poem" matches as the start of "poemmodel"; "poems" runs past the shared part and "Poem"
    // differs in case, so both give -1.
    for (const auto& [name, index] : std::vector<std::pair<std::string, int>>{
             {"散文", 0}, {"", 0}, {"model", 0}, {"斗破苍穹", 1}, {"fight", 1}, {"Orsandel", 2}, {"orsandelmodel", 2},
             {"对联", 3}, {"poem", 3}, {"poems", -1}, {"Poem", -1}}) {
        EXPECT_EQ(find_variant(name), index) << name;
    }
}

}  // namespace
}  // namespace plumaris
