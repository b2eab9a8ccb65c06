// Tag and cover extraction over any bytes in a file named .mp3, as the library scan
// meets them in the music folder: the reader is chosen by the bytes, so every
// format's reader is reached (the seeds hold a small file of each). The ReplayGain
// and information readers go over the same bytes. Covers go to a scratch folder,
// emptied now and then so that it does not fill the disk.

#include "support.hpp"

#include "library/audio_info.hpp"
#include "library/metadata.hpp"

#include <system_error>

using namespace cadenza;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path covers = fuzz::scratch_dir() / "covers";
    static unsigned runs = 0;
    if (runs++ % 1000 == 0) {
        std::error_code ec;
        fs::remove_all(covers, ec);
        fs::create_directories(covers, ec);
    }
    auto path = fuzz::write_scratch_file("track.mp3", data, size);
    TrackDto track = extract(path, "track.mp3", covers);
    // The record goes to the page and into the scan cache as it stands.
    JsonOut out;
    write_track(out, track);
    auto doc = parse_json(out.take());
    if (!doc || !track_from_json(*doc)) __builtin_trap();
    // The information record (with the ReplayGain values) goes to the page too.
    auto info = parse_json(audio_info_json(read_audio_info(path)));
    if (!info || !info->IsObject()) __builtin_trap();
    return 0;
}
