// The model variants the programs offer, where their models are read and
// where the user's own copies go (the XDG base directory rules).
#pragma once

#include <iterator>
#include <string>

namespace plumaris {

struct ModelVariant {
    const char* label;   // the variant selector's text
    const char* prefix;  // directory prefix: the model lives in <prefix>model/
};

inline constexpr ModelVariant MODEL_VARIANTS[] = {
    {"散文", ""},
    {"斗破苍穹", "fight"},
    {"Orsandel", "orsandel"},
    {"对联", "poem"},
};
// The table's size: the variant selector offers this many.
inline constexpr int MODEL_VARIANT_COUNT = static_cast<int>(std::size(MODEL_VARIANTS));

// Absolute path of `relative_path` below the resource directory, where the
// demo models lie: the directory of the running executable, or
// <prefix>/share/plumaris/demo for an installed build whose executable lies
// in <prefix>/bin (apart from the user's own variant directories even when
// the prefix is ~/.local).
std::string resource_path(const std::string& relative_path);

// The user's own directory of variant `index`: $XDG_DATA_HOME/plumaris/<prefix>model/
// (~/.local/share/plumaris/... when XDG_DATA_HOME is unset or not absolute).
// Models the user adds, pulls or trains go there.
std::string user_variant_dir(int index);

// Where variant `index` is read from: the user's directory when it exists,
// else <prefix>model/ below the resource directory. Ends with a slash.
std::string variant_dir(int index);

// The index of a variant given by its selector text or its prefix ("" or
// "model" for the first), or -1.
int find_variant(const std::string& name);
// The user's directory of the variant named `name` (as find_variant takes
// it); throws std::runtime_error naming the variants when there is none.
std::string user_variant_dir(const std::string& name);
// For the --variant options: empty for a name find_variant knows, else
// the message naming the variants.
std::string check_variant_name(const std::string& name);

}  // namespace plumaris
