// Queue semantics of every engine command, applied to the snapshot and a sink that
// is not connected to any device. The entries' files do not exist, so every load
// fails and leaves its entry current with status "stopped": the queue logic is what
// is checked here; playing real files is covered by the engine tests.

#include "player/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace cadenza {
namespace {

// Feeds commands to apply_command and compares the changed snapshot with what the queue rules
// demand. parse_queue turns a short text into entries, the commands change them inside the
// snapshot, and show_queue writes the result back in the same notation, so that a case stays short
// enough for a table. The first test runs that table with a new sink and snapshot per case; the
// other two follow a failed load and the limits on seek and volume.
QueueItem item(std::string id, bool manual = false) {
    QueueItem q;
    q.id = id;
    q.title = "t" + id;
    q.duration_secs = 10.0;
    q.manual = manual;
    q.path = "/nonexistent/" + id + ".mp3";
    return q;
}

// "A B* C": ids, a star for hand-queued entries.
std::vector<QueueItem> parse_queue(const std::string& text) {
    std::vector<QueueItem> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        // Reading with >> yields no empty words, so back() has a character to look at. The star is
        // then cut off, so the id and the path made from it do not contain it.
        bool manual = w.back() == '*';
        if (manual) w.pop_back();
        out.push_back(item(w, manual));
    }
    return out;
}

std::string show_queue(const std::vector<QueueItem>& q) {
    std::string out;
    for (const auto& i : q)
        out += (out.empty() ? "" : " ") + i.id + (i.manual ? "*" : "");
    return out;
}

struct Case {
    const char* name;
    const char* queue;
    std::optional<std::size_t> current;
    double position;
    std::vector<PlayerCommand> commands;
    const char* want_queue;
    std::optional<std::size_t> want_current;
    const char* want_events; // of the last command: "S" state, "Q" queue
};

// Next removes the entry it leaves: from B in "A B C" the queue becomes "A C", and the unchanged
// index 1 now means C. Prev removes nothing. An index past the end is cut to the last entry by
// PlayTracks, while PlayIndex keeps the current entry and still reports both events.
std::vector<Case> cases() {
    using namespace cmd;
    auto abc = parse_queue("A B C");
    auto none = std::nullopt;
    // With a current entry, Enqueue puts a hand-queued one behind it and the hand-queued ones that
    // follow, and another at the end; PlayNext goes directly behind the current entry and sets the
    // star itself. X, Y, Z, W on "A B" thus give "A W* X* Y* B Z". A move takes the entry out
    // before inserting it, so {0, 2} turns "A B C D" into "B C A D", and the index follows the
    // current entry, here B from 1 to 0.
    return {
        {"start index", "", none, 0, {PlayTracks{true, 2, abc}}, "A B C", 2, "SQ"},
        {"start index bounded by the list", "X", 0, 0, {PlayTracks{true, 9, abc}}, "A B C", 2, "SQ"},
        {"empty list stops", "A B", 1, 0, {PlayTracks{true, 0, {}}}, "", none, "SQ"},
        {"next in the middle", "A B C", 1, 0, {Next{}}, "A C", 1, "SQ"},
        {"next on the last entry wraps", "A B C", 2, 0, {Next{}}, "A B", 0, "SQ"},
        {"next on the only entry empties", "A", 0, 0, {Next{}}, "", none, "SQ"},
        {"next without current", "A B", none, 0, {Next{}}, "A B", 0, "SQ"},
        {"prev after 3 s restarts", "A B C", 1, 3.5, {Prev{}}, "A B C", 1, "S"},
        {"prev before 3 s goes back", "A B C", 1, 2.0, {Prev{}}, "A B C", 0, "SQ"},
        {"prev on the first wraps", "A B C", 0, 0, {Prev{}}, "A B C", 2, "SQ"},
        {"prev on one entry reloads", "A", 0, 2.0, {Prev{}}, "A", 0, "SQ"},
        {"prev without current", "A B", none, 0, {Prev{}}, "A B", 0, "SQ"},
        {"prev on empty queue", "", none, 0, {Prev{}}, "", none, ""},
        {"play index", "A B C", 0, 0, {PlayIndex{2}}, "A B C", 2, "SQ"},
        {"play index past the end", "A B C", 0, 0, {PlayIndex{3}}, "A B C", 0, "SQ"},
        {"hand-queued after current and earlier hand-queued",
         "A B",
         0,
         0,
         {Enqueue{item("X", true)}, Enqueue{item("Y", true)}, Enqueue{item("Z", false)}, PlayNext{item("W")}},
         "A W* X* Y* B Z",
         0,
         "Q"},
        {"hand-queued without current", "X* B", none, 0, {Enqueue{item("N", true)}}, "X* N* B", none, "Q"},
        {"hand-queued at the end", "A B", 1, 0, {Enqueue{item("N", true)}}, "A B N*", 1, "Q"},
        {"play next without current", "A B", none, 0, {PlayNext{item("N")}}, "A B N*", none, "Q"},
        {"move the current entry", "A B C D", 1, 0, {MoveItem{1, 3}}, "A C D B", 3, "Q"},
        {"move from after to before current", "A B C D", 1, 0, {MoveItem{3, 0}}, "D A B C", 2, "Q"},
        {"move from before to after current", "A B C D", 1, 0, {MoveItem{0, 2}}, "B C A D", 0, "Q"},
        {"move elsewhere", "A B C D", 0, 0, {MoveItem{2, 3}}, "A B D C", 0, "Q"},
        {"move onto itself", "A B C", 1, 0, {MoveItem{1, 1}}, "A B C", 1, "Q"},
        {"move out of range", "A B C", 1, 0, {MoveItem{1, 3}}, "A B C", 1, "Q"},
        {"clear keeps current", "A B C", 1, 0, {ClearQueue{}}, "B", 0, "SQ"},
        {"clear without current", "A B C", none, 0, {ClearQueue{}}, "", none, "SQ"},
        {"play without current", "A", none, 0, {Play{}}, "A", none, "S"},
    };
}

TEST(PlayerQueue, CommandsFollowTheQueueRules) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Sink sink({44100, 2});
        PlayerSnapshot s;
        s.queue = parse_queue(c.queue);
        // current_track stays unset here, so the commands have to work from the queue and the
        // index.
        s.current_index = c.current;
        s.position_secs = c.position;
        CommandEvents ev;
        for (auto& command : c.commands)
            ev = apply_command(sink, s, command);
        EXPECT_EQ(show_queue(s.queue), c.want_queue);
        EXPECT_EQ(s.current_index, c.want_current);
        std::string events = std::string(ev.state ? "S" : "") + (ev.queue ? "Q" : "");
        EXPECT_EQ(events, c.want_events);
        if (s.current_index) {
            ASSERT_LT(*s.current_index, s.queue.size());
        }
        // An emptied queue must leave no trace of the last entry, whichever command emptied it.
        if (s.queue.empty()) {
            EXPECT_EQ(s.status, PlayerStatus::Stopped);
            EXPECT_FALSE(s.current_track);
            EXPECT_EQ(s.position_secs, 0.0);
            EXPECT_EQ(s.duration_secs, 0.0);
        }
    }
}

TEST(PlayerQueue, AFailedLoadKeepsTheEntryCurrentAndStopped) {
    Sink sink({44100, 2});
    PlayerSnapshot s;
    PlayerCommand play = cmd::PlayTracks{true, 1, parse_queue("A B")};
    apply_command(sink, s, play);
    EXPECT_EQ(s.status, PlayerStatus::Stopped);
    ASSERT_TRUE(s.current_track);
    EXPECT_EQ(s.current_track->id, "B");
    // No file was opened, so the length is the one the queue entry states.
    EXPECT_EQ(s.duration_secs, 10.0);
    EXPECT_EQ(s.position_secs, 0.0);
    // Play over the failed entry: "playing" over an empty sink, which the next
    // tick turns into advance.
    PlayerCommand resume = cmd::Play{};
    apply_command(sink, s, resume);
    EXPECT_EQ(s.status, PlayerStatus::Playing);
    EXPECT_EQ(sink.len(), 0u);
}

TEST(PlayerQueue, SeekAndVolumeAreBounded) {
    Sink sink({44100, 2});
    PlayerSnapshot s;
    PlayerCommand play = cmd::PlayTracks{true, 0, parse_queue("A")};
    // The load fails, but A stays current with its 10 s, which gives the seeks their upper bound.
    apply_command(sink, s, play);
    // NaN compares false with every bound, so a plain clamp would let it through; it has to become
    // 0.
    struct {
        double asked;
        double stored;
    } seeks[] = {{std::nan(""), 0.0}, {-5.0, 0.0}, {4.5, 4.5}, {1e300, 10.0}, {INFINITY, 10.0}};
    for (auto [asked, stored] : seeks) {
        PlayerCommand seek = cmd::Seek{asked};
        EXPECT_TRUE(apply_command(sink, s, seek).state);
        EXPECT_EQ(s.position_secs, stored) << asked;
    }
    // The stored volume is cut to 0..1 and the sink gets its square: 0.5 is played at 0.25, while
    // 0 and 1 stay as they are. These values are exact in binary, so plain equality holds.
    struct {
        float asked, stored, amplitude;
    } volumes[] = {{1.5f, 1.0f, 1.0f}, {-0.2f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.25f}, {INFINITY, 1.0f, 1.0f}};
    for (auto [asked, stored, amplitude] : volumes) {
        PlayerCommand vol = cmd::SetVolume{asked};
        EXPECT_TRUE(apply_command(sink, s, vol).state);
        EXPECT_EQ(s.volume, stored) << asked;
        EXPECT_EQ(sink.amplitude(), amplitude) << asked;
    }
}

} // namespace
} // namespace cadenza
