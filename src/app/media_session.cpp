#include "app/media_session.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/dispatch.hpp"
#include "core/library_state.hpp"
#include "player/types.hpp"

#include <cmath>
#include <random>

namespace cadenza {

namespace {

// A jump of the position larger than this, against where playing on would have
// taken it, is a seek.
constexpr double kJumpSecs = 1.0;

// Seconds to whole microseconds, rounded: 1.5 gives 1500000. Negative, infinite and NaN values
// become 0 before they can reach llround, which has no defined result for the last two.
int64_t to_us(double secs) {
    if (!std::isfinite(secs) || secs <= 0) return 0;
    return static_cast<int64_t>(std::llround(secs * 1e6));
}

double number_or_zero(const JsonValue& obj, const char* key) {
    const JsonValue* v = find_member(obj, key);
    return v && v->IsNumber() ? v->GetDouble() : 0.0;
}

std::string text_or_empty(const JsonValue& obj, const char* key) {
    const JsonValue* v = find_member(obj, key);
    return v && v->IsString() ? std::string(as_view(*v)) : std::string();
}

MediaStatus status_of(std::string_view text) {
    if (text == "playing") return MediaStatus::Playing;
    if (text == "paused") return MediaStatus::Paused;
    return MediaStatus::Stopped;
}

std::string trim(const std::string& s) {
    auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

} // namespace

namespace {

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether `s` holds `word` at `at`, in any letter case.
bool word_at(std::string_view s, std::size_t at, std::string_view word) {
    // The subtraction is unsigned, so at must not pass the end of s; exactly at the end it gives
    // no match. Only s is lowercased, so word must be given in lower case.
    if (s.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The end of a separator that starts at `at` (blanks, then one of & , ; / ·, or
// the whole word feat, featuring, ft or vs with a dot when a word character
// follows it, then blanks), or nothing.
std::optional<std::size_t> separator_end(std::string_view s, std::size_t at) {
    std::size_t j = at;
    while (j < s.size() && blank(s[j]))
        ++j;
    std::optional<std::size_t> k;
    if (j < s.size() && (s[j] == '&' || s[j] == ',' || s[j] == ';' || s[j] == '/')) {
        k = j + 1;
    } else if (s.substr(j).starts_with("\xc2\xb7")) {
        k = j + 2;
    } else if (j < s.size() && (j == 0 || !word_char(s[j - 1]))) {
        // A word counts only when whole: the test above keeps defeat from matching at feat, and
        // the character after the word keeps features from matching.
        for (std::string_view word : {"featuring", "feat", "ft", "vs"}) {
            if (!word_at(s, j, word)) continue;
            std::size_t e = j + word.size();
            if (e + 1 < s.size() && s[e] == '.' && word_char(s[e + 1])) {
                k = e + 1;
                break;
            }
            if (e == s.size() || !word_char(s[e])) {
                k = e;
                break;
            }
        }
    }
    if (!k) return std::nullopt;
    while (*k < s.size() && blank(s[*k]))
        ++*k;
    return k;
}

// Every parenthesised credit that starts with feat, ft, con or with becomes a blank.
std::string drop_credits(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '(') {
            std::size_t close = s.find(')', i);
            bool credit = false;
            for (std::string_view word : {"feat", "ft", "con", "with"})
                credit = credit || word_at(s, i + 1, word);
            if (credit && close != std::string_view::npos) {
                // The blank keeps the text on either side from running together. A parenthesis
                // that is never closed does not get here and is copied as it stands.
                out += ' ';
                i = close + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

} // namespace

// Credits go first, so that a separator inside them cannot make a name. In "A & B" the separator
// is found at offset 1, at the blank, and ends at 4: take stores A, and the last piece, from 4 on,
// gives B. Pieces that are empty after trimming are dropped.
std::vector<std::string> split_artists(const std::string& text) {
    std::string s = drop_credits(text);
    std::vector<std::string> names;
    auto take = [&](std::size_t from, std::size_t to) {
        std::string name = trim(s.substr(from, to - from));
        if (!name.empty()) names.push_back(std::move(name));
    };
    std::size_t piece = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto end = separator_end(s, i);
        if (!end || *end == i) {
            ++i;
            continue;
        }
        take(piece, i);
        piece = i = *end;
    }
    take(piece, s.size());
    return names;
}

std::string cover_url(const std::string& cover) {
    if (cover.starts_with("http://") || cover.starts_with("https://")) return cover;
    if (!cover.starts_with("/")) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. A blank,
    // 0x20, becomes %20, while slashes stay as folder separators.
    for (unsigned char c : cover) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Setting controls_ is what makes emit feed player events to on_player_event. Both pointers are
// read without the mutex, so they must not change once commands run.
void MediaSession::attach(App& app, MediaControls& controls) {
    app_ = &app;
    controls_ = &controls;
    controls.publish(state_);
}

void MediaSession::emit(std::string_view event, std::string payload_json) {
    bool player = event.starts_with("player://");
    // Copied before the payload is moved into the inner sink, and only when the controls will need
    // it.
    std::string copy = player && controls_ ? payload_json : std::string();
    if (inner_) inner_->emit(event, std::move(payload_json));
    if (player && controls_) on_player_event(event, copy);
}

void MediaSession::on_player_event(std::string_view event, const std::string& payload) {
    auto doc = parse_json(payload);
    if (!doc) return;
    const JsonValue& p = *doc;
    auto now = std::chrono::steady_clock::now();

    if (event == kEventPositionTick) {
        if (!p.IsObject()) return;
        double pos = number_or_zero(p, "positionSecs");
        {
            std::lock_guard lock(mutex_);
            position_secs_ = pos;
            position_stamp_ = now;
        }
        controls_->set_position(to_us(pos), false);
        return;
    }
    if (event == kEventQueueChanged) {
        if (!p.IsObject()) return;
        const JsonValue* queue = find_member(p, "queue");
        const JsonValue* index = find_member(p, "currentIndex");
        MediaState state;
        {
            std::lock_guard lock(mutex_);
            queue_length_ = queue && queue->IsArray() ? queue->Size() : 0;
            current_index_.reset();
            // A missing, null or negative index leaves current_index_ empty, which
            // shuffle_upcoming treats like index 0.
            if (index && index->IsUint64()) current_index_ = index->GetUint64();
            state_.has_queue = queue_length_ > 0;
            state = state_;
        }
        controls_->publish(state);
        return;
    }
    if (event != kEventStateChanged || !p.IsObject()) return;

    std::optional<MediaTrack> track;
    const JsonValue* current = find_member(p, "currentTrack");
    if (current && current->IsObject()) {
        MediaTrack t;
        t.id = text_or_empty(*current, "id");
        t.title = text_or_empty(*current, "title");
        t.artists = split_artists(text_or_empty(*current, "artist"));
        t.length_us = to_us(number_or_zero(p, "durationSecs"));
        t.art_url = cover_url(text_or_empty(*current, "cover"));
        track = std::move(t);
    }
    // The album is not in the player's entries: it comes from the library, once
    // per track.
    std::optional<std::string> album;
    {
        std::lock_guard lock(mutex_);
        // The album already held is reused while the track id stays the same, even when it is
        // empty because the library had no record. The lookup below runs outside the lock.
        if (track && track->id == album_for_id_ && state_.track) album = state_.track->album;
    }
    if (track && !album) {
        auto record = find_track(app_->library, track->id);
        album = record ? record->album : std::string();
    }
    if (track) track->album = *album;

    double pos = number_or_zero(p, "positionSecs");
    MediaState state;
    bool jumped = false;
    {
        std::lock_guard lock(mutex_);
        // Compared before the state is overwritten, since it needs the old status, position and
        // stamp. If the player was at 10 s and playing 2 s ago, it is expected at 12 s: 12.4 is
        // ordinary progress, 40 is a seek. A change of track never counts as one.
        if (track && state_.track && track->id == state_.track->id) {
            double expected = position_secs_;
            if (state_.status == MediaStatus::Playing)
                expected += std::chrono::duration<double>(now - position_stamp_).count();
            jumped = std::abs(pos - expected) > kJumpSecs;
        }
        state_.status = status_of(text_or_empty(p, "status"));
        state_.track = std::move(track);
        // Read from state_ because track has just been moved from.
        album_for_id_ = state_.track ? state_.track->id : std::string();
        const JsonValue* volume = find_member(p, "volume");
        if (volume && volume->IsNumber()) state_.volume = volume->GetDouble();
        position_secs_ = pos;
        position_stamp_ = now;
        state = state_;
    }
    controls_->set_position(to_us(pos), jumped);
    controls_->publish(state);
}

// The caller does not learn of a failure, which is only logged. Arguments that do not parse, or a
// call before attach, send nothing.
void MediaSession::command(std::string_view name, std::string args_json) {
    auto args = parse_json(args_json);
    if (!args || !app_) return;
    // The reply keeps its own copy of the name, as it may run after the text behind the view is
    // gone.
    std::string what(name);
    dispatch(*app_, name, std::move(*args), [what](CommandReply reply) {
        if (!reply) log::warn("controlli multimediali: {}: {}", what, reply.error());
    });
}

// The upcoming entries in a uniformly random order, as the page's shuffle button
// does it: the playing entry (the first, when none is current) never moves.
void MediaSession::shuffle_upcoming() {
    std::size_t n, start;
    {
        std::lock_guard lock(mutex_);
        n = queue_length_;
        start = current_index_ ? *current_index_ + 1 : 1;
    }
    // Testing start >= n first keeps the unsigned n - start from wrapping, as it would for an
    // empty queue, where start is 1 and n is 0. A single upcoming entry has no order to change.
    if (start >= n || n - start < 2) return;
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (std::size_t p = start; p < n; ++p) {
        // r is drawn from p to n - 1, so places already filled are not drawn again. With n = 5 and
        // entry 1 playing, p = 2 draws from 2 to 4, p = 3 from 3 to 4, and p = 4 can only stay.
        std::size_t r = p + std::uniform_int_distribution<std::size_t>(0, n - p - 1)(random);
        if (r != p)
            command("player_move_queue_item",
                    R"({"from":)" + std::to_string(r) + R"(,"to":)" + std::to_string(p) + "}");
    }
}

// The callbacks capture this, so the session must outlive whatever holds them.
MediaRequests MediaSession::requests(std::function<void()> raise, std::function<void()> quit) {
    MediaRequests r;
    r.act = [this](MediaAction action) {
        switch (action) {
        case MediaAction::PlayPause: {
            bool playing;
            {
                std::lock_guard lock(mutex_);
                // The lock covers only this read: command may lead back through emit to
                // on_player_event, which takes the same non-recursive mutex.
                playing = state_.status == MediaStatus::Playing;
            }
            command(playing ? "player_pause" : "player_play", "{}");
            break;
        }
        case MediaAction::Play:
            command("player_play", "{}");
            break;
        case MediaAction::Pause:
            command("player_pause", "{}");
            break;
        case MediaAction::Stop:
            // The player has no stopped state of its own to go to: it pauses at the
            // start of the track, where Play starts it again.
            command("player_pause", "{}");
            command("player_seek", R"({"positionSecs":0})");
            break;
        case MediaAction::Next:
            command("player_next", "{}");
            break;
        case MediaAction::Previous:
            command("player_prev", "{}");
            break;
        }
    };
    r.seek_to = [this](int64_t us) {
        JsonOut args;
        args.begin_object().member("positionSecs", static_cast<double>(us) / 1e6).end_object();
        command("player_seek", args.take());
    };
    r.set_volume = [this](double volume) {
        JsonOut args;
        args.begin_object().member("volume", volume).end_object();
        command("player_set_volume", args.take());
    };
    // The flag lives only in state_, and no player event changes it. Turning it on reorders the
    // upcoming entries, even when it was already on; turning it off leaves the order as it is.
    r.set_shuffle = [this](bool on) {
        MediaState state;
        {
            std::lock_guard lock(mutex_);
            state_.shuffle = on;
            state = state_;
        }
        if (on) shuffle_upcoming();
        if (controls_) controls_->publish(state);
    };
    r.open_uri = [this](std::string uri) {
        JsonOut args;
        args.begin_object().key("paths").begin_array().value(uri).end_array().end_object();
        command("player_open_files", args.take());
    };
    r.raise = std::move(raise);
    r.quit = std::move(quit);
    return r;
}

} // namespace cadenza
