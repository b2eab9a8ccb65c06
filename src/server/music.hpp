#pragma once
// Each account's music: the files under DATA/music/<name>/ and their index in the
// store. Track ids are the first 128 bits of the BLAKE2b hash of the file's
// bytes in hex, so the same content is the same track (a second upload is a
// duplicate) and ids need no escaping in request paths. Covers go to
// DATA/covers/ and are linked by their public address.
//
// Threads: every function may run on any worker; the store serialises the
// index, and files are written under temporary names and moved into place
// without replacing anything.

#include "server/accounts.hpp"
#include "server/refusal.hpp"
#include "server/store.hpp"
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

// True when the bytes of `file` are an MPEG audio stream that decodes.
bool decodes_as_mp3(const std::filesystem::path& file);

// Brings the index of the account's tracks up to its folder: new and changed
// files are read, vanished ones dropped. `public_url` prefixes cover addresses.
Status rescan_account(Store& store, const Account& account, const std::string& public_url);

// The account's tracks as a JSON array, sorted by title.
Result<std::string> tracks_json(Store& store, int64_t user_id);
// The account's track records by id (for statistics and listens).
Result<std::optional<TrackDto>> track_by_id(Store& store, int64_t user_id, std::string_view id);
Result<bool> has_track(Store& store, int64_t user_id, std::string_view id);

// The file of one of the account's tracks, checked to be a regular file inside
// the account's folder.
Answer<std::filesystem::path> track_file(Store& store, const Account& account, std::string_view id);

// Bytes of the account's folder.
int64_t used_bytes(const Store& store, const Account& account);

// A name announced by the client, decoded and checked: a plain file name ending
// in ".mp3" (added when missing). Refused when it holds a folder separator, a
// control character, a NUL, or is "." / ".." / hidden.
Answer<std::string> clean_upload_name(std::string_view header);

struct Added {
    bool duplicate = false;
    std::optional<TrackDto> track;
};
// Adds `bytes` to the account under `name` (already cleaned): refused for a
// read-only account, over the quota, or when the bytes are not MP3 audio.
Answer<Added> add_track_bytes(Store& store, const Account& account, const std::string& name,
                              std::string_view bytes, const std::string& public_url);

} // namespace cadenza::server
