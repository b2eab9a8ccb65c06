#pragma once
// Device track ids: the text by which a file of the music folder is known to the
// track map, the scan cache, playlists, favorites and history, and the way back
// from an id to the file's exact path.
//
// A file whose path below the music folder is valid UTF-8 and holds no backslash
// has that path as its id, unchanged. Any other path is written with an escape:
// each backslash becomes "\\" and each byte that is not part of a valid UTF-8
// sequence becomes "\x" and two lower-case hex digits; everything else is copied.
//
// Why the backslash: no plain id holds one (those paths are plain because they
// have none, and ids never held one before either, since backslashes used to be
// turned into slashes), while every escaped id holds at least one. So an escaped id
// never equals a plain one, and the escape is undone unambiguously, which gives
// every file its own id. Escaped ids stay valid UTF-8 text and relative paths with
// the same folders, as the page and the stored lists expect.

#include <optional>
#include <string>
#include <string_view>

namespace cadenza {

// The id of the file at `rel`, its path below the music folder with '/' between
// folders, exactly as the file system spells it.
std::string track_id_for_path(std::string_view rel);

// The path below the music folder of the file whose id is `id`, byte for byte:
// the id itself when it holds no backslash. Nothing when the id holds an escape
// that track_id_for_path never writes (a stray backslash, upper-case or missing
// hex digits, a byte escaped that needed none).
std::optional<std::string> track_path_for_id(std::string_view id);

} // namespace cadenza
