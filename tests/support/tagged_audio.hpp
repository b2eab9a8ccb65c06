#pragma once
// Audio files of every format the library reads, made at test time with the
// formats' own encoders and tagged with mutagen (tests/support/tagged_audio.py
// lists the item keys).

#include <string>

namespace cadenza::test {

// Writes every file described by `items_json`, a JSON list of items; fails the
// calling test when the script fails.
void make_audio_files(const std::string& items_json);

} // namespace cadenza::test
