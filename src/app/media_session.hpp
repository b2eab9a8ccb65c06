#pragma once
// The system's media controls kept in step with the player: the player's events
// become the controls' state, and the controls' requests become the same player
// commands the page sends, dispatched through the command table, so that the page
// and the controls never disagree.

#include "base/media_controls.hpp"
#include "base/ports.hpp"
#include "core/app.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cadenza {

// The names of an artist text, split as the page splits them ("A & B (feat. C)"
// gives A and B).
std::vector<std::string> split_artists(const std::string& text);

// The cover as an address the controls can load: a file:// URL of an absolute path,
// an http(s) address as it is; empty otherwise.
std::string cover_url(const std::string& cover);

// Passes every event on to the page's sink and feeds the player's events to the
// media controls once `attach` has been called. Events may come from any thread;
// the session's own state sits behind one mutex, never held while calling out.
class MediaSession final : public EventSink {
  public:
    explicit MediaSession(EventSink* inner) : inner_(inner) {}

    // Starts following the player of `app` on `controls`. Called once, before the
    // first command is dispatched.
    void attach(App& app, MediaControls& controls);
    // How the controls' requests reach the core; `raise` and `quit` come from
    // start-up (empty when the program cannot).
    MediaRequests requests(std::function<void()> raise, std::function<void()> quit);

    void emit(std::string_view event, std::string payload_json) override;

  private:
    void on_player_event(std::string_view event, const std::string& payload);
    void command(std::string_view name, std::string args_json);
    void shuffle_upcoming();

    EventSink* inner_;
    App* app_ = nullptr;
    MediaControls* controls_ = nullptr;

    std::mutex mutex_;
    MediaState state_;
    std::size_t queue_length_ = 0;
    std::optional<std::size_t> current_index_;
    std::string album_for_id_; // the track id whose album `state_` holds
    double position_secs_ = 0;
    std::chrono::steady_clock::time_point position_stamp_{};
};

} // namespace cadenza
