#include "core/library_state.hpp"

#include <mutex>

namespace cadenza {

std::optional<std::filesystem::path> track_abs_path(const LibraryState& state, std::string_view id) {
    // Ids arrive from the page: only a relative path that stays below the root may
    // name a file, so an absolute id or a ".." step cannot reach outside the folder.
    std::filesystem::path rel{std::string(id)};
    if (id.empty() || rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    std::shared_lock lock(state.root_lock);
    if (!state.root) return std::nullopt;
    return *state.root / rel;
}

std::optional<TrackDto> find_track(const LibraryState& state, std::string_view id) {
    std::shared_lock lock(state.tracks_lock);
    auto it = state.tracks.find(std::string(id));
    if (it == state.tracks.end()) return std::nullopt;
    return it->second;
}

void replace_library(LibraryState& state, std::optional<std::filesystem::path> root,
                     std::vector<TrackDto> tracks) {
    std::unordered_map<std::string, TrackDto> map;
    map.reserve(tracks.size());
    for (auto& t : tracks) {
        std::string id = t.id;
        map.insert_or_assign(std::move(id), std::move(t));
    }
    {
        std::unique_lock lock(state.root_lock);
        state.root = std::move(root);
    }
    std::unique_lock lock(state.tracks_lock);
    state.tracks.swap(map);
    lock.unlock(); // the old records are freed without holding up readers
}

} // namespace cadenza
