// Opening the files a model directory holds, which must be regular files:
// opening a named pipe waits for a writer that may never come, and a device
// such as /dev/zero never ends, so anything else is refused by name before
// it is opened.
#pragma once

#include <cstddef>
#include <string>

namespace plumaris {

// A read-only descriptor of `path` (symbolic links followed), which the
// caller closes. `what` names the file in messages, as in "the model
// configuration 'm/config.json'". Throws ModelError "Cannot open <what>:
// <reason>" or "<What> is not a regular file but a named pipe" (a device, a
// directory, a socket).
int open_regular_file(const std::string& path, const std::string& what);

// The whole of a regular file of at most `max_bytes`; refuses a larger one
// by its size, without reading it. Messages as above.
std::string read_regular_file(const std::string& path, const std::string& what, std::size_t max_bytes);

}  // namespace plumaris
