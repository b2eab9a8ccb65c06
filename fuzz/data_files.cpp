// The readers of the data files the program keeps in its data folder, all of which
// a user (or a damaged disk) can leave in any state: settings.json,
// playlists.json, lyrics_cache.json and scan_cache.json. The first byte picks the
// reader; the rest is the file. Where a reader has a writer, what was read must be
// written and read back unchanged.

#include "support.hpp"

#include "library/cache.hpp"
#include "lyrics/cache.hpp"
#include "playlists/model.hpp"
#include "playlists/store.hpp"
#include "settings/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace cadenza;

namespace {

// Aborting makes libFuzzer report the current input as a crash and keep it.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "round trip broken: %s\n", what);
        std::abort();
    }
}

// Stands in for the system's credential store. `readable` chooses between a fixed token and a load
// error, so load_settings meets both; writes and deletes succeed and change nothing.
class FuzzCredentialStore final : public CredentialStore {
  public:
    explicit FuzzCredentialStore(bool readable) : readable_(readable) {}
    std::expected<std::optional<std::string>, std::string> load_token() override {
        if (!readable_) return std::unexpected(std::string("store locked"));
        return std::optional<std::string>("stored-token");
    }
    std::expected<void, std::string> store_token(const std::string&) override { return {}; }
    std::expected<void, std::string> delete_token() override { return {}; }

  private:
    bool readable_;
};

// Nothing is compared here: loading and both forms of writing, without and with the token, only
// have to survive. Bit 0x10 of the mode makes the store readable.
void settings_file(uint8_t mode, const uint8_t* data, size_t size) {
    auto path = fuzz::write_scratch_file("settings.json", data, size);
    FuzzCredentialStore store((mode & 0x10) != 0);
    Settings s = load_settings(path, store);
    (void)settings_to_json(s, std::nullopt);
    (void)settings_to_json(s, s.auth_token);
    (void)is_profile_mode(s);
}

// load_playlists answers a list whatever the file holds, so the round trip starts from what was
// loaded, not from the input bytes.
void playlists_file(const uint8_t* data, size_t size) {
    auto path = fuzz::write_scratch_file("playlists.json", data, size);
    std::vector<Playlist> list = load_playlists(path);
    auto doc = parse_json(playlists_to_json(list));
    check(doc.has_value(), "playlists: written text unreadable");
    auto again = playlists_from_json(*doc);
    check(again && *again == list, "playlists: read back differently");
}

void lyrics_file(uint8_t mode, const uint8_t* data, size_t size) {
    auto path = fuzz::write_scratch_file("lyrics_cache.json", data, size);
    // Small bounds now and then, so that loading has to drop entries.
    LyricsCache::Limits limits;
    if (mode & 0x10) limits = {.max_entry_bytes = 96, .max_bytes = 256};
    LyricsCache cache = load_lyrics_cache(path, limits);
    // A lone entry may exceed max_bytes; with two or more entries the total must fit.
    check(cache.bytes() <= limits.max_bytes || cache.size() <= 1, "lyrics: over the bound after loading");

    std::string text = lyrics_cache_to_json(cache);
    auto again_path = fuzz::write_scratch_file(
        "lyrics_cache_again.json", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    LyricsCache again = load_lyrics_cache(again_path, limits);
    // The loop below walks only the first cache, so an extra entry in the second would show up
    // here alone.
    check(again.size() == cache.size(), "lyrics: entry count changed");
    cache.for_each([&](const std::string& id, const LyricsCache::Entry& entry) {
        const LyricsCache::Entry* other = again.find(id);
        check(other && *other == entry, "lyrics: entry changed");
    });
}

// Holds three readers of the same bytes against each other: the plain parser, the in-place one and
// the sample rate counter. Then the parsed cache makes its round trip.
void scan_cache_file(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto cache = parse_scan_cache(text);

    // The in-place parser takes a mutable buffer, so it works on a copy of its own.
    std::string buffer = text;
    auto in_place = parse_scan_cache_in_place(buffer.data(), buffer.size());
    // Both must fail, or both succeed with equal records.
    check(cache.has_value() == in_place.has_value() && (!cache || *cache == *in_place),
          "scan cache: the two readers disagree");

    auto path = fuzz::write_scratch_file("scan_cache.json", data, size);
    std::map<uint32_t, std::size_t> rates = count_cached_sample_rates(path);
    // Stays empty when the parse failed, so the counter must then answer an empty map too.
    std::map<uint32_t, std::size_t> expected;
    if (cache)
        for (const auto& [id, entry] : cache->entries)
            ++expected[entry.track.sample_rate];
    check(rates == expected, "scan cache: sample rate count differs from the records");

    if (cache) {
        auto again = parse_scan_cache(scan_cache_to_json(*cache));
        check(again && *again == *cache, "scan cache: read back differently");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    // Drops the mode byte; a one-byte input therefore tests an empty file.
    ++data, --size;
    // The low two bits pick the reader, leaving 0x10 free as an option: 0x12 is 18, 18 % 4 is 2,
    // so lyrics with the small bounds.
    switch (mode % 4) {
    case 0: settings_file(mode, data, size); break;
    case 1: playlists_file(data, size); break;
    case 2: lyrics_file(mode, data, size); break;
    case 3: scan_cache_file(data, size); break;
    }
    return 0;
}
