#pragma once
// MP3 files made at test time: a tone from sox and lame, then ID3 tags and pictures
// written by tests/support/tagged_mp3.py (see there for the item keys).

#include <string>

namespace cadenza::test {

// Writes every file described by `items_json`, a JSON list of items; fails the
// calling test when the script fails.
void make_mp3s(const std::string& items_json);

} // namespace cadenza::test
