#pragma once
// Replaces a file's whole content so that a reader, or a crash, finds the old content or the new,
// never a part: the bytes go to a new file beside it, flushed to the disk, which is then renamed
// over it (on Windows a replace that works over an existing file).

#include <filesystem>
#include <string_view>
#include <system_error>

namespace filereplace {

enum class InPlace {
    Never,
    // Where no new file can be made beside the target (a folder the user may not write), the
    // target is rewritten in place instead, which a failure part way can leave damaged.
    WhenNoTemporary,
};

// The old file's permissions are kept; a file made anew is the owner's alone. False on failure,
// with error telling why.
bool Replace(const std::filesystem::path& target, std::string_view bytes, InPlace inPlace, std::error_code& error);

} // namespace filereplace
