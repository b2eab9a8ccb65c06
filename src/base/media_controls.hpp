#pragma once
// The system's media controls (the desktop shell's player widget, the keyboard's
// media keys): what the core shows them and what they may ask of it. A backend
// under src/platform/ implements the port; start-up feeds it the player's state
// and turns its requests into the same player commands the page sends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cadenza {

enum class MediaStatus { Stopped, Playing, Paused };

struct MediaTrack {
    std::string id; // the track id of the core
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    int64_t length_us = 0;
    std::string art_url; // file:// or http(s) address of the cover; empty when none
    bool operator==(const MediaTrack&) const = default;
};

// Everything the controls show except the position, which moves by itself.
struct MediaState {
    MediaStatus status = MediaStatus::Stopped;
    std::optional<MediaTrack> track;
    double volume = 1.0;
    bool has_queue = false; // something to play, pause or skip to
    bool shuffle = false;
    bool operator==(const MediaState&) const = default;
};

enum class MediaAction { PlayPause, Play, Pause, Stop, Next, Previous };

// What the controls ask for. Called on the backend's own thread; each must return
// quickly (hand the work on). An empty `raise` or `quit` means the program cannot.
struct MediaRequests {
    std::function<void(MediaAction)> act;
    std::function<void(int64_t position_us)> seek_to; // within the current track
    std::function<void(double volume)> set_volume;
    std::function<void(bool on)> set_shuffle;
    std::function<void(std::string uri)> open_uri; // a file:// URI to play
    std::function<void()> raise;
    std::function<void()> quit;
};

class MediaControls {
  public:
    virtual ~MediaControls() = default;
    // The state changed: the controls are told what differs. Any thread.
    virtual void publish(const MediaState& state) = 0;
    // The playback position, as last read; `jumped` when it moved other than by
    // playing on (a seek), which the controls are told of. Any thread.
    virtual void set_position(int64_t position_us, bool jumped) = 0;
};

} // namespace cadenza
