#pragma once
// UTF-8 checks for text that comes from files, tags and servers.

#include <string>
#include <string_view>

namespace cadenza {

bool is_valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Shortens valid UTF-8 text to at most `max_bytes`, never inside a character.
void cut_utf8(std::string& s, std::size_t max_bytes);

} // namespace cadenza
