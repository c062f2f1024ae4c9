// Text that came from outside (a server's names, addresses, error pages) made
// safe to put into a message for a terminal or a label.
#pragma once

#include <string>
#include <string_view>

namespace plumaris {

// `text` with control characters (C0, DEL, C1, the bidirectional overrides)
// and bytes that are not UTF-8 written as \xNN or \u{NNNN} escapes, and the
// backslash as \\; everything else, Chinese included, as it is.
std::string printable(std::string_view text);

}  // namespace plumaris
