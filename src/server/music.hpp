#pragma once
// Each account's music: the files under DATA/music/<name>/ and their index in the
// store. Track ids are the first 128 bits of the BLAKE2b hash of the file's
// bytes in hex, so the same content is the same track (a second upload is a
// duplicate) and ids need no escaping in request paths. Covers go to
// DATA/covers/ (server/covers.hpp) and are linked by their public address. Every audio format the
// desktop program plays is kept; what a file is comes from its content, never its
// name, and the index keeps the format each track was read as.
//
// Threads: every function may run on any worker; the store serialises the
// index, and files are written under temporary names and moved into place
// without replacing anything.

#include "library/audio_format.hpp"
#include "server/accounts.hpp"
#include "server/data/store.hpp"
#include "server/refusal.hpp"
#include "track/track.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cadenza::server {

std::filesystem::path account_folder(const Store& store, const Account& account);

// The id of a content.
std::string content_id(std::string_view bytes);
Result<std::string> file_content_id(const std::filesystem::path& file);

// The format of `file` when the whole of it decodes, else Unknown: what an upload
// must pass. Content whose start announces MP3 or nothing at all is decoded by
// libmpg123, whose frames must make up the file but for its tags; content that
// announces another format by the player's decoder of that format, which must
// give most of the length its container states.
AudioFormat verified_audio_format(const std::filesystem::path& file);

// The Content-Type of a stream of `format`: "audio/mpeg", "audio/flac", "audio/ogg"
// (Vorbis, Opus and FLAC in Ogg alike), "audio/mp4", "audio/wav", "audio/aiff",
// "audio/x-wavpack", "audio/x-ape"; "application/octet-stream" for Unknown.
std::string_view content_type_of(AudioFormat format);

// Brings the index of the account's tracks up to its folder: new and changed
// files with an audio extension are read, and kept when their content is audio;
// vanished ones are dropped. `public_url` prefixes cover addresses.
Status rescan_account(Store& store, const Account& account, const std::string& public_url);

// Listing the tracks and asking for one by id are the index's own
// (server/data/tracks.hpp).

// The file of one of the account's tracks, checked to be a regular file inside
// the account's folder, and its format: as the index keeps it, or from the file's
// content for a track indexed before formats were kept.
struct TrackFile {
    std::filesystem::path path;
    AudioFormat format = AudioFormat::Unknown;
};
Answer<TrackFile> track_file(Store& store, const Account& account, std::string_view id);

// Bytes of the account's folder.
int64_t used_bytes(const Store& store, const Account& account);

// A name announced by the client, decoded and checked: a plain file name ending
// in an audio extension (library/audio_format.hpp), ".mp3" added when it has none.
// Refused when it holds a folder separator, a control character, a NUL, or is
// "." / ".." / hidden.
Answer<std::string> clean_upload_name(std::string_view header);

struct Added {
    bool duplicate = false;
    std::optional<TrackDto> track;
};
// Adds the received `file` (under DATA/tmp) to the account under `name` (already
// cleaned), moving it into the account's folder: refused for a read-only account,
// over the quota (counting the uploads in flight), or when the file is not audio
// that decodes whole (verified_audio_format). A refused file stays where it is.
Answer<Added> add_track_file(Store& store, const Account& account, const std::string& name,
                             const std::filesystem::path& file, const std::string& public_url);
// The same for bytes in memory.
Answer<Added> add_track_bytes(Store& store, const Account& account, const std::string& name,
                              std::string_view bytes, const std::string& public_url);

// Removes what a stopped server left: DATA/tmp's content and the hidden partial
// uploads older servers wrote beside the music. Called at start, before serving.
void remove_leftovers(const Store& store);

} // namespace cadenza::server
