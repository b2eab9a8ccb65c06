/*
 * Turns queue entries and player snapshots into the JSON text the page receives. The public JSON
 * functions each fill a JsonOut of their own and hand its text over with take(). The full snapshot
 * and the smaller state and queue events share two field writers, which add their keys to an
 * object the caller has already opened. A key changed in a writer therefore changes in the
 * snapshot and in its event alike.
 */
#include "player/types.hpp"

#include "base/json.hpp"

namespace cadenza {

const char* status_text(PlayerStatus s) {
    switch (s) {
    case PlayerStatus::Playing:
        return "playing";
    case PlayerStatus::Paused:
        return "paused";
    // Leaves the switch, so the return below also serves a value outside the enum.
    case PlayerStatus::Stopped:
        break;
    }
    return "stopped";
}

namespace {

void write_item(JsonOut& out, const QueueItem& item) {
    out.begin_object();
    out.member("id", item.id).member("title", item.title).member("artist", item.artist);
    out.member("durationSecs", item.duration_secs).member("cover", item.cover).member("manual", item.manual);
    out.end_object();
}

void write_state_fields(JsonOut& out, const PlayerSnapshot& s) {
    out.member("status", status_text(s.status));
    out.key("currentTrack");
    // Without a track the key stays and holds null, so a reader finds the same keys in either
    // case.
    if (s.current_track)
        write_item(out, *s.current_track);
    else
        out.null();
    out.member("positionSecs", s.position_secs).member("durationSecs", s.duration_secs);
    // The volume is a float with a writer of its own; widened to double, 0.1f becomes
    // 0.10000000149011612.
    out.key("volume").value_f32(s.volume);
}

void write_queue_fields(JsonOut& out, const PlayerSnapshot& s) {
    out.key("queue").begin_array();
    for (const auto& item : s.queue)
        write_item(out, item);
    out.end_array();
    out.key("currentIndex");
    if (s.current_index)
        out.value(static_cast<uint64_t>(*s.current_index));
    else
        out.null();
}

} // namespace

std::string queue_item_json(const QueueItem& item) {
    JsonOut out;
    write_item(out, item);
    return out.take();
}

std::string snapshot_json(const PlayerSnapshot& s) {
    JsonOut out;
    out.begin_object();
    write_state_fields(out, s);
    write_queue_fields(out, s);
    out.end_object();
    return out.take();
}

std::string state_event_json(const PlayerSnapshot& s) {
    JsonOut out;
    out.begin_object();
    write_state_fields(out, s);
    out.end_object();
    return out.take();
}

std::string position_tick_json(double position_secs) {
    JsonOut out;
    out.begin_object().member("positionSecs", position_secs).end_object();
    return out.take();
}

std::string queue_event_json(const PlayerSnapshot& s) {
    JsonOut out;
    out.begin_object();
    write_queue_fields(out, s);
    out.end_object();
    return out.take();
}

} // namespace cadenza
