#pragma once
// The paths of the music server's operations, appended to the server address. One
// list for the client and for a server that answers them. A trailing "/" means that
// an encoded identifier follows (encode_path_segment).

#include <cstddef>

namespace cadenza::routes {

// The largest track file the server stores and serves: the cap of an upload read
// into memory and of an offline copy's download.
inline constexpr std::size_t kMaxTrackBytes = std::size_t(1) << 30;

inline constexpr char kLogin[] = "/api/auth/login";
inline constexpr char kLibraryTracks[] = "/api/library/tracks";
inline constexpr char kLibraryRescan[] = "/api/library/rescan";
inline constexpr char kLibraryStream[] = "/api/library/stream/";
inline constexpr char kLibraryUpload[] = "/api/library/upload";
inline constexpr char kLibraryFetch[] = "/api/library/fetch";
inline constexpr char kLibraryUsage[] = "/api/library/usage";
inline constexpr char kStats[] = "/api/me/stats";
inline constexpr char kPlan[] = "/api/me/plan";
inline constexpr char kFavorites[] = "/api/me/favorites";
inline constexpr char kFavorite[] = "/api/me/favorites/";
inline constexpr char kHistory[] = "/api/me/history";
inline constexpr char kPlaylists[] = "/api/playlists";
inline constexpr char kPlaylist[] = "/api/playlists/";
inline constexpr char kRemoteHeartbeat[] = "/api/remote/heartbeat";
inline constexpr char kRemoteDevices[] = "/api/remote/devices";
inline constexpr char kRemoteCommand[] = "/api/remote/command";
inline constexpr char kRemoteOutput[] = "/api/remote/output";
inline constexpr char kRemoteBye[] = "/api/remote/bye";

} // namespace cadenza::routes
