#include "utf8_stream.h"

namespace plumaris {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

void Utf8Stream::reset() {
    held_size_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
}

void Utf8Stream::push(std::string_view bytes, std::string& out) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed_ == 0) {
            ++i;
            if (b < 0x80) {
                out += static_cast<char>(b);
                continue;
            }
            if (b >= 0xC2 && b <= 0xDF) {
                needed_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                needed_ = 2;
                if (b == 0xE0) lower_ = 0xA0;
                if (b == 0xED) upper_ = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                needed_ = 3;
                if (b == 0xF0) lower_ = 0x90;
                if (b == 0xF4) upper_ = 0x8F;
            } else {
                out += kReplacement;  // a continuation byte alone, or a byte no character begins with
                continue;
            }
            held_[held_size_++] = static_cast<char>(b);
            continue;
        }
        if (b < lower_ || b > upper_) {
            // The held bytes end here: one U+FFFD for them, and this byte
            // is looked at again as the start of what follows.
            out += kReplacement;
            reset();
            continue;
        }
        ++i;
        lower_ = 0x80;
        upper_ = 0xBF;
        held_[held_size_++] = static_cast<char>(b);
        if (--needed_ == 0) {
            out.append(held_, held_size_);
            reset();
        }
    }
}

void Utf8Stream::finish(std::string& out) {
    if (holding()) out += kReplacement;
    reset();
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Utf8Stream stream;
    stream.push(bytes, out);
    stream.finish(out);
    return out;
}

}  // namespace plumaris
