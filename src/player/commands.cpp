// The player commands: each turns its arguments into one PlayerCommand, hands it to
// the engine and answers at once; the outcome reaches the page as events.

#include "player/commands.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "player/handle.hpp"
#include "player/queue.hpp"
#include "settings/active_library.hpp"
#include "track/track_id.hpp"

#include <random>

namespace cadenza {

// Builds queue entries in the order of `ids`, repeated ids included. An id that is not in the
// library, or has no playable file, is left out without an error, so the result can be shorter
// than `ids` or empty.
Result<std::vector<QueueItem>> resolve_queue_items(App& app, const std::vector<std::string>& ids) {
    auto active = active_library(app);
    if (!active) return fail(active.error());

    std::vector<TrackDto> tracks;
    {
        // The tracks are copied out so that this lock is released before the paths are worked out
        // and offline_copy runs.
        std::shared_lock lock(app.library.tracks_lock);
        for (const auto& id : ids)
            if (auto it = app.library.tracks.find(id); it != app.library.tracks.end())
                tracks.push_back(it->second);
    }

    std::vector<QueueItem> items;
    for (const auto& t : tracks) {
        std::filesystem::path path;
        // Without a profile the file is found from the id itself; with one, the track can only be
        // played from an offline copy belonging to the account.
        if (!active->profile) {
            // The id names the file's exact path, escapes undone (track/track_id.hpp).
            auto rel = track_path_for_id(t.id);
            auto abs = rel ? track_abs_path(app.library, *rel) : std::nullopt;
            if (!abs) continue;
            path = std::move(*abs);
        } else {
            if (!active->account || !app.offline_copy) continue;
            auto copy = app.offline_copy(app, *active->account, t.id);
            // The answer has two levels: an error fails the whole request, while a success holding
            // nothing means this track has no copy and is skipped.
            if (!copy) return fail(copy.error());
            if (!*copy) continue;
            path = std::move(**copy);
        }
        items.push_back(QueueItem{t.id, t.title, t.artist, t.duration_secs, t.cover, false, path.string()});
    }
    return items;
}

// Fisher-Yates shuffle, from the back: with four items, slot 3 is swapped with one of 0 to 3, then
// slot 2 with one of 0 to 2, then slot 1 with 0 or 1. A pick may be the slot itself, which is
// needed for every order to be possible. Lists of zero or one item never enter the loop, so `i -
// 1` cannot wrap.
void shuffle_items(std::vector<QueueItem>& items) {
    // One generator per thread, seeded on that thread's first shuffle, so concurrent calls share
    // no state and need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (std::size_t i = items.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(items[i - 1], items[pick(rng)]);
    }
}

namespace {

// Shared last step of the commands that change playback. A JSON null means the engine accepted the
// command, not that it has carried it out; a missing engine or a refused send becomes an error.
Result<std::string> send(App& app, PlayerCommand command) {
    if (!app.player) return fail_message("motore audio non raggiungibile");
    if (auto sent = app.player->send(std::move(command)); !sent) return fail(sent.error());
    return json_null();
}

// Resolves one id and sends the entry built from it; nothing when it resolves to
// nothing.
template <class Make> Result<std::string> send_one(App& app, std::string_view id, Make make) {
    // One id gives at most one entry, so front() below is the whole result.
    auto items = resolve_queue_items(app, {std::string(id)});
    if (!items) return fail(items.error());
    if (items->empty()) return json_null();
    return send(app, make(std::move(items->front())));
}

} // namespace

Result<std::string> cmd_player_play_tracks(App& app, const JsonValue& args) {
    auto items = resolve_queue_items(app, arg_string_array(args, "trackIds"));
    if (!items) return fail(items.error());
    std::size_t start = static_cast<std::size_t>(arg_integer(args, "startIndex"));
    if (arg_bool(args, "shuffle")) {
        shuffle_items(*items);
        // The requested index refers to the order before the shuffle and means nothing afterwards;
        // playback starts at the first shuffled item.
        start = 0;
    }
    return send(app, cmd::PlayTracks{true, start, std::move(*items)});
}

Result<std::string> cmd_player_enqueue(App& app, const JsonValue& args) {
    bool manual = arg_bool(args, "manual");
    return send_one(app, arg_string(args, "trackId"), [manual](QueueItem item) -> PlayerCommand {
        // resolve_queue_items leaves `manual` false, so the flag has to be set on the entry before
        // it is wrapped in the command.
        item.manual = manual;
        return cmd::Enqueue{std::move(item)};
    });
}

Result<std::string> cmd_player_play_next_track(App& app, const JsonValue& args) {
    return send_one(app, arg_string(args, "trackId"), [](QueueItem item) -> PlayerCommand {
        // Always marked manual, whereas cmd_player_enqueue takes the flag from its arguments.
        item.manual = true;
        return cmd::PlayNext{std::move(item)};
    });
}

Result<std::string> cmd_player_play_queue_index(App& app, const JsonValue& args) {
    return send(app, cmd::PlayIndex{static_cast<std::size_t>(arg_integer(args, "index"))});
}
Result<std::string> cmd_player_play(App& app, const JsonValue&) {
    return send(app, cmd::Play{});
}
Result<std::string> cmd_player_pause(App& app, const JsonValue&) {
    return send(app, cmd::Pause{});
}
Result<std::string> cmd_player_next(App& app, const JsonValue&) {
    return send(app, cmd::Next{});
}
Result<std::string> cmd_player_prev(App& app, const JsonValue&) {
    return send(app, cmd::Prev{});
}
Result<std::string> cmd_player_seek(App& app, const JsonValue& args) {
    return send(app, cmd::Seek{arg_f64(args, "positionSecs")});
}
Result<std::string> cmd_player_set_volume(App& app, const JsonValue& args) {
    return send(app, cmd::SetVolume{arg_f32(args, "volume")});
}
Result<std::string> cmd_player_get_snapshot(App& app, const JsonValue&) {
    // Reads the state directly instead of sending a command. Without an engine it answers a
    // default-constructed snapshot, not the error that send gives.
    return snapshot_json(app.player ? app.player->snapshot() : PlayerSnapshot{});
}
Result<std::string> cmd_player_move_queue_item(App& app, const JsonValue& args) {
    return send(app, cmd::MoveItem{static_cast<std::size_t>(arg_integer(args, "from")),
                                   static_cast<std::size_t>(arg_integer(args, "to"))});
}
Result<std::string> cmd_player_clear_queue(App& app, const JsonValue&) {
    return send(app, cmd::ClearQueue{});
}
Result<std::string> cmd_player_set_sleep_timer(App& app, const JsonValue& args) {
    return send(app, cmd::SetSleepTimer{arg_uint32(args, "minutes")});
}
Result<std::string> cmd_player_cancel_sleep_timer(App& app, const JsonValue&) {
    return send(app, cmd::CancelSleepTimer{});
}
Result<std::string> cmd_player_set_replay_gain(App& app, const JsonValue& args) {
    // The same wording as the dispatcher's own refusals of a mistyped argument.
    auto refuse = [](std::string_view key, std::string_view what) {
        return fail_message("argomento non valido per player_set_replay_gain: " + std::string(key) +
                            " deve essere " + std::string(what));
    };
    const auto mode = gain_mode_from_text(arg_string(args, "mode"));
    if (!mode) return refuse("mode", "\"off\", \"track\" o \"album\"");
    const double preamp = arg_f64(args, "preampDb"), fallback = arg_f64(args, "fallbackDb");
    // The test is written as a negated "in range" so that NaN, which fails every comparison, is
    // refused too; `preamp < min || preamp > max` would let it through. Both ends are allowed: 15
    // passes and 15.5 does not. The fallback check works the same way.
    if (!(preamp >= kPreampMinDb && preamp <= kPreampMaxDb)) return refuse("preampDb", "tra -15 e 15");
    if (!(fallback >= kFallbackMinDb && fallback <= kFallbackMaxDb))
        return refuse("fallbackDb", "tra -15 e 0");
    return send(app, cmd::SetReplayGain{GainSettings{*mode, preamp, fallback}});
}

} // namespace cadenza
