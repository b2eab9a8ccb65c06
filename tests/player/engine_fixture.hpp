#pragma once
// A running engine on SDL's disk driver, in-process, with recorded events and the
// captured output file.

#include "platform/sdl/sdl_output.hpp"
#include "player/handle.hpp"
#include "player/limiter.hpp"
#include "support/headless.hpp"
#include "support/player.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace cadenza::test {

class EngineTest : public ::testing::Test {
  protected:
    TempAppDirs dirs;
    TempDir files;
    std::filesystem::path capture = files / "out.raw";
    ScopedEnv driver{"SDL_AUDIODRIVER", std::string("disk")};
    // The disk driver sleeps this many ms per device buffer (2048 frames at 44.1
    // kHz, 4096 at 48 kHz): about twelve and twenty times real time.
    ScopedEnv delay{"SDL_DISKAUDIODELAY", std::string("4")};
    ScopedEnv disk_file{"SDL_DISKAUDIOFILE", capture.string()};
    TestApp t;
    EventLog log{t.events};
    std::shared_ptr<ControlledOutput::Control> control = std::make_shared<ControlledOutput::Control>();

    void start() {
        auto output = std::make_unique<ControlledOutput>(std::make_unique<SdlOutput>(), control);
        auto handle = spawn_player(*t.app, std::move(output));
        ASSERT_TRUE(handle);
        t.app->player = *handle;
    }
    void TearDown() override { t.app->player.reset(); }

    QueueItem track(const std::string& id, const ToneSpec& spec, double record_secs = -1) {
        auto path = files / (id + ".mp3");
        make_mp3(path, spec);
        return QueueItem{
            id,           "Titolo " + id, "Artista",    record_secs >= 0 ? record_secs : spec.secs,
            std::nullopt, false,          path.string()};
    }
    void send(PlayerCommand c) { ASSERT_TRUE(t.app->player->send(std::move(c))); }
    PlayerSnapshot snap() { return t.app->player->snapshot(); }

    static JsonDoc payload(const RecordedEvent& e) { return parse_or_die(e.payload); }
    static std::string status_of(const RecordedEvent& e) {
        auto d = payload(e);
        return std::string(as_view(d["status"]));
    }
    static std::string current_of(const RecordedEvent& e) {
        auto d = payload(e);
        return d["currentTrack"].IsNull() ? "-" : std::string(as_view(d["currentTrack"]["id"]));
    }
    // The index of the next state event from `from` on matching status and track.
    std::optional<std::size_t> wait_state(const std::string& status, const std::string& current,
                                          std::size_t from = 0,
                                          std::chrono::milliseconds timeout = kHangGuard) {
        return log.wait_for(
            [&](const RecordedEvent& e) {
                return e.name == kEventStateChanged && status_of(e) == status && current_of(e) == current;
            },
            from, timeout);
    }
    std::size_t count() { return log.all().size(); }
    // What the disk driver has written to the capture so far.
    std::uintmax_t captured_bytes() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(capture, ec);
        return ec ? 0 : n;
    }
    // One buffer of the disk driver at 44.1 kHz: 2048 stereo frames of floats.
    static constexpr std::uintmax_t kDeviceBufferBytes = 2048 * 2 * sizeof(float);
};

} // namespace cadenza::test
