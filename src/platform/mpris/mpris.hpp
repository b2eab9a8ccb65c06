#pragma once
// The media controls on the D-Bus session bus: the MPRIS2 interfaces
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2,
// under the bus name org.mpris.MediaPlayer2.cadenza (or, when another instance
// holds it, org.mpris.MediaPlayer2.cadenza.instance<pid>), through GDBus.

#include "base/media_controls.hpp"

#include <memory>

namespace cadenza {

struct MprisService;

class MprisControls final : public MediaControls {
  public:
    // Starts the thread that owns the bus name and answers the bus. Without a
    // session bus the controls stay silent and the program goes on.
    explicit MprisControls(MediaRequests requests);
    ~MprisControls() override;
    MprisControls(const MprisControls&) = delete;
    MprisControls& operator=(const MprisControls&) = delete;

    void publish(const MediaState& state) override;
    void set_position(int64_t position_us, bool jumped) override;

  private:
    std::unique_ptr<MprisService> service_;
};

// The object path that stands for a track id in the bus's metadata: the id's bytes
// in hexadecimal under /com/cadenza/app/track/.
std::string mpris_track_path(const std::string& track_id);

} // namespace cadenza
