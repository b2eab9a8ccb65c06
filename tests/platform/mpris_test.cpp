// The media controls on the session bus, seen by a client as a desktop shell sees
// them: the headless program exports them, and its player is driven both from its
// standard input (as the page drives it) and from the bus.
#include "platform/mpris/mpris.hpp"
#include "support/headless.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace cadenza;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
// A bus call waits this long for the program's answer: a hang guard (the
// program's main loop answers in milliseconds on an idle machine).
constexpr int kCallTimeoutMs = 25'000;

struct Signal {
    std::string name;
    // Holds a reference of its own, which the BusClient destructor releases.
    GVariant* params;
};

// A client on the test's session bus, receiving the player's signals on a main
// context of its own that the waits below iterate.
struct BusClient {
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    std::string name; // the program's bus name
    guint subscription = 0;
    std::vector<Signal> signals;

    BusClient() {
        // GDBus delivers signals to the context that is the thread default at the time of
        // subscribing, so this one has to be pushed before subscribe() runs.
        g_main_context_push_thread_default(context);
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    ~BusClient() {
        // Unsubscribing comes first so that no further signal is recorded. Deliveries already
        // queued are then drained while the object still exists, and the context is popped before
        // its last reference goes.
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        for (auto& s : signals)
            g_variant_unref(s.params);
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (bus) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* params, GError** error = nullptr) {
        // Blocks until the answer, an error or the time-out. A floating `params` is consumed by
        // the call; a non-null result belongs to the caller. Without an `error` argument a failure
        // shows only as a null result.
        return g_dbus_connection_call_sync(bus, dest, path, iface, method, params, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
    }

    // Waits until `pid` owns the plain name or its instance name.
    bool find_program(int pid) {
        // For process 4321 this ends in "instance4321", the name used when the plain one is
        // already taken.
        std::string instance = "org.mpris.MediaPlayer2.cadenza.instance" + std::to_string(pid);
        return eventually([&] {
            for (const std::string& candidate : {std::string("org.mpris.MediaPlayer2.cadenza"), instance}) {
                // Asks the bus itself which process owns the name. Comparing process ids keeps
                // another running copy that holds the plain name from being mistaken for the
                // program under test.
                GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", g_variant_new("(s)", candidate.c_str()));
                // A name that nobody owns yet is answered with an error; the next candidate, or
                // the next round of the wait, tries again.
                if (!r) continue;
                guint32 owner = 0;
                g_variant_get(r, "(u)", &owner);
                g_variant_unref(r);
                if (static_cast<int>(owner) == pid) {
                    name = candidate;
                    return true;
                }
            }
            return false;
        });
    }

    void subscribe() {
        // Needs `name`, so find_program has to succeed first. Interface and member are left open,
        // which lets both PropertiesChanged and the player's own Seeked through. `this` is handed
        // over as callback data, so the object must stay at its address while subscribed.
        subscription = g_dbus_connection_signal_subscribe(
            bus, name.c_str(), nullptr, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* params, gpointer data) {
                // The parameters are only lent to the callback, so a reference is taken to keep
                // them.
                static_cast<BusClient*>(data)->signals.push_back({signal, g_variant_ref(params)});
            },
            this, nullptr);
    }

    // Waits until `ok`, delivering the signals that came meanwhile.
    bool eventually(const std::function<bool()>& ok) {
        // Queued signals are delivered before each check, so `ok` may look at `signals`. This is
        // the only place where they are delivered during a test: code that reads `signals` sees
        // what had arrived by the last wait.
        return test::wait_until([&] {
            while (g_main_context_iteration(context, FALSE)) {
            }
            return ok();
        });
    }

    // One property, or nullptr; the caller unrefs.
    GVariant* get(const char* iface, const char* property) {
        GVariant* r = call(name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, property));
        if (!r) return nullptr;
        GVariant* v = nullptr;
        // The reply is a tuple around a variant. Unpacking gives `v` its own reference, so it
        // outlives the reply.
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }
    std::string get_text(const char* property, const char* iface = kPlayer) {
        GVariant* v = get(iface, property);
        // A failed call gives a marker text, which makes a comparison fail with something readable
        // and lets a wait go on.
        if (!v) return "<none>";
        std::string s;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
            s = g_variant_get_string(v, nullptr);
        } else {
            // Printed without type annotations, so a boolean reads "true" and a double "0.25", as
            // the tests expect.
            gchar* printed = g_variant_print(v, FALSE);
            s = printed;
            g_free(printed);
        }
        g_variant_unref(v);
        return s;
    }
    int64_t position() {
        GVariant* v = get(kPlayer, "Position");
        // -1 stands for no answer, so a wait for a position above zero simply continues.
        int64_t p = v ? g_variant_get_int64(v) : -1;
        if (v) g_variant_unref(v);
        return p;
    }
    // A text entry of Metadata, or the printed value of any other entry.
    std::string meta(const char* key) {
        GVariant* m = get(kPlayer, "Metadata");
        if (!m) return "<none>";
        GVariant* v = g_variant_lookup_value(m, key, nullptr);
        std::string s = "<absent>";
        if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
            s = g_variant_get_string(v, nullptr);
        else if (v) {
            gchar* printed = g_variant_print(v, FALSE);
            s = printed;
            g_free(printed);
        }
        if (v) g_variant_unref(v);
        g_variant_unref(m);
        return s;
    }
    bool method(const char* m, GVariant* params = nullptr, const char* iface = kPlayer) {
        GError* error = nullptr;
        // An error marks the test as failed but does not stop it, so callers that depend on the
        // effect assert on the result. A successful answer does not prove that the player has
        // changed yet, hence the waits that follow the calls.
        GVariant* r = call(name.c_str(), kPath, iface, m, params, &error);
        if (error) {
            ADD_FAILURE() << m << ": " << error->message;
            g_error_free(error);
        }
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    void set(const char* property, GVariant* value) {
        // The "v" in the format wraps the value and takes over its floating reference, so callers
        // can pass a fresh g_variant_new_... directly.
        GVariant* r = call(name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", kPlayer, property, value));
        EXPECT_NE(r, nullptr) << property;
        if (r) g_variant_unref(r);
    }
    // Whether a PropertiesChanged signal since `from` carried `property`.
    bool changed(std::size_t from, const char* property) {
        for (std::size_t i = from; i < signals.size(); ++i) {
            if (signals[i].name != "PropertiesChanged") continue;
            // Child 1 of the signal is the dictionary of changed values, after the interface name.
            // A property that is only listed as invalidated, in the third part, does not count
            // here.
            GVariant* changes = g_variant_get_child_value(signals[i].params, 1);
            GVariant* v = g_variant_lookup_value(changes, property, nullptr);
            g_variant_unref(changes);
            if (v) {
                g_variant_unref(v);
                return true;
            }
        }
        return false;
    }
};

// Three one-minute tracks in a scanned music folder, and the program playing
// nothing yet. The output runs at about the pace of real time, so that no track
// ends while a test runs.
struct MprisFixture : ::testing::Test {
    // Members are destroyed in reverse order: the client leaves the bus first, then the program is
    // let go, and the directories it works in go last.
    test::TempAppDirs dirs;
    fs::path music = dirs.root.path() / "Musica";
    std::unique_ptr<test::Headless> app;
    BusClient client;
    std::vector<std::string> ids;

    void SetUp() override {
        // The first track's piece uses the delimiter x because "(feat. Carla)" is followed by a
        // quote, which would end a plain raw string. The tracks differ on purpose: only the first
        // has a picture, and the third has no album.
        test::make_mp3s(
            R"([{"path":")" + (music / "1.mp3").string() +
            R"x(","seconds":60,"id3v2":{"title":"Uno","artist":"Anna & Bruno (feat. Carla)","album":"Disco"},)x"
            R"("pictures":[{"mime":"image/png","size":300}]},)"
            R"({"path":")" +
            (music / "2.mp3").string() +
            R"(","seconds":60,"id3v2":{"title":"Due","artist":"Bruno","album":"Disco"}},)"
            R"({"path":")" +
            (music / "3.mp3").string() + R"(","seconds":60,"id3v2":{"title":"Tre","artist":"Carla"}}])");
        test::write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + music.string() + "\"}");
        // SDL's disk driver writes the sound to a file, here /dev/null, so no audio device is
        // needed; the delay between buffers sets the pace.
        app = std::make_unique<test::Headless>(std::map<std::string, std::string>{
            {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}, {"SDL_DISKAUDIODELAY", "23"}});
        // The tracks are played by their library ids, so the scan has to have finished before any
        // playback.
        auto scanned = app->call("scan_library");
        ASSERT_TRUE(scanned.HasMember("ok")) << to_json_text(scanned);
        // A track's id is its path relative to the music folder. The sorted order here is relied
        // on when the shuffled queue is checked.
        for (const char* file : {"1.mp3", "2.mp3", "3.mp3"})
            ids.emplace_back(file);
        ASSERT_TRUE(client.find_program(app->pid())) << "the program never took its bus name";
        client.subscribe();
    }

    void play_all() {
        ASSERT_TRUE(app->call("player_play_tracks", R"({"trackIds":["1.mp3","2.mp3","3.mp3"],"startIndex":0,)"
                                                    R"("shuffle":false})")
                        .HasMember("ok"));
        // Waits for the state to show on the bus, so that a test starts from a player that is
        // really playing.
        ASSERT_TRUE(client.eventually([&] { return client.get_text("PlaybackStatus") == "Playing"; }));
    }

    JsonDoc snapshot() { return app->call("player_get_snapshot"); }
    std::string current_id() {
        auto s = snapshot();
        // The id is copied out, because the snapshot it points into ends with this function. No
        // current track gives an empty string.
        return s["ok"]["currentTrack"].IsNull() ? "" : std::string(as_view(s["ok"]["currentTrack"]["id"]));
    }
};

TEST_F(MprisFixture, PropertiesFollowWhatThePagePlays) {
    EXPECT_EQ(client.get_text("Identity", kRoot), "Cadenza");
    EXPECT_EQ(client.get_text("DesktopEntry", kRoot), "com.cadenza.app");
    EXPECT_EQ(client.get_text("CanQuit", kRoot), "true");
    EXPECT_EQ(client.get_text("CanRaise", kRoot), "false"); // no window to raise
    EXPECT_EQ(client.get_text("PlaybackStatus"), "Stopped");
    // With nothing loaded Metadata still carries a track id, the path that the MPRIS standard
    // reserves for "no track".
    EXPECT_EQ(client.meta("mpris:trackid"), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    EXPECT_EQ(client.get_text("CanGoNext"), "false");

    // The mark is taken before the action, so a signal sent at once is still counted and older
    // ones are not.
    std::size_t mark = client.signals.size();
    play_all();
    EXPECT_TRUE(client.eventually([&] { return client.changed(mark, "PlaybackStatus"); }));
    EXPECT_TRUE(client.eventually([&] { return client.meta("xesam:title") == "Uno"; }));
    // The tag "Anna & Bruno (feat. Carla)" arrives as a list: the two main artists are separated
    // and the guest is left out.
    EXPECT_EQ(client.meta("xesam:artist"), "['Anna', 'Bruno']");
    EXPECT_EQ(client.meta("xesam:album"), "Disco");
    EXPECT_EQ(client.meta("mpris:trackid"), mpris_track_path("1.mp3"));
    // Lengths and positions are in microseconds on the bus: one minute is 60e6. The margin of 0.2
    // s allows for an MP3 that is not exactly a minute long.
    EXPECT_NEAR(std::stod(client.meta("mpris:length")), 60e6, 0.2e6);
    std::string art = client.meta("mpris:artUrl");
    EXPECT_TRUE(art.starts_with("file://" + dirs.data_dir().string() + "/covers/")) << art;
    for (const char* can : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek", "CanControl"})
        EXPECT_EQ(client.get_text(can), "true") << can;
    EXPECT_TRUE(client.eventually([&] { return client.position() > 0; }));

    mark = client.signals.size();
    app->call("player_pause");
    EXPECT_TRUE(client.eventually([&] { return client.get_text("PlaybackStatus") == "Paused"; }));
    EXPECT_TRUE(client.eventually([&] { return client.changed(mark, "PlaybackStatus"); }));
    // Paused, the position stands still.
    int64_t paused_at = client.position();
    std::this_thread::sleep_for(300ms);
    // Exact equality is possible because a paused player must not advance at all, not even by a
    // rounding step.
    EXPECT_EQ(client.position(), paused_at);

    mark = client.signals.size();
    app->call("player_next");
    EXPECT_TRUE(client.eventually([&] { return client.meta("xesam:title") == "Due"; }));
    EXPECT_TRUE(client.eventually([&] { return client.changed(mark, "Metadata"); }));
    // The second track has no picture, so the entry has to disappear; the first track's cover must
    // not linger.
    EXPECT_EQ(client.meta("mpris:artUrl"), "<absent>");
    EXPECT_EQ(client.meta("xesam:artist"), "['Bruno']");

    mark = client.signals.size();
    // Paused before the seek, so that the position still equals the target when it is compared.
    app->call("player_pause");
    app->call("player_seek", R"({"positionSecs":12.5})");
    ASSERT_TRUE(client.eventually([&] {
        for (std::size_t i = mark; i < client.signals.size(); ++i)
            if (client.signals[i].name == "Seeked") return true;
        return false;
    })) << "no Seeked signal";
    // Each Seeked signal since the mark has to carry the new position, 12.5 s as 12.5e6
    // microseconds, within a tenth of a second.
    for (std::size_t i = mark; i < client.signals.size(); ++i) {
        if (client.signals[i].name != "Seeked") continue;
        gint64 at = 0;
        g_variant_get(client.signals[i].params, "(x)", &at);
        EXPECT_NEAR(static_cast<double>(at), 12.5e6, 1e5);
    }
    EXPECT_NEAR(static_cast<double>(client.position()), 12.5e6, 1e5);

    app->call("player_set_volume", R"({"volume":0.25})");
    EXPECT_TRUE(client.eventually([&] { return client.get_text("Volume") == "0.25"; }))
        << client.get_text("Volume");
}

// Each method and writable property of the bus, checked against the player's own
// snapshot (what the page would show).
TEST_F(MprisFixture, EachMethodActsOnThePlayer) {
    play_all();
    // The helpers read the player through the program's own command channel, so the bus side is
    // not checked against itself.
    auto status = [&] { return std::string(as_view(snapshot()["ok"]["status"])); };
    auto position = [&] { return snapshot()["ok"]["positionSecs"].GetDouble(); };
    auto queue_ids = [&] {
        auto s = snapshot();
        std::vector<std::string> ids;
        for (const auto& item : s["ok"]["queue"].GetArray())
            ids.emplace_back(as_view(item["id"]));
        return ids;
    };

    struct Step {
        const char* method;
        const char* status_after;
    };
    // Each step starts from the state the previous one left. The two PlayPause steps cover both
    // directions, and the list ends with the player playing.
    for (Step step : {Step{"Pause", "paused"}, Step{"Play", "playing"}, Step{"PlayPause", "paused"},
                      Step{"PlayPause", "playing"}}) {
        SCOPED_TRACE(step.method);
        ASSERT_TRUE(client.method(step.method));
        EXPECT_TRUE(client.eventually([&] { return status() == step.status_after; })) << status();
    }

    // Shuffling mixes the entries after the playing one, and only those.
    client.set("Shuffle", g_variant_new_boolean(TRUE));
    EXPECT_TRUE(client.eventually([&] { return client.get_text("Shuffle") == "true"; }));
    std::vector<std::string> order = queue_ids();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "1.mp3") << "the shuffle moved the playing track";
    EXPECT_EQ(current_id(), "1.mp3");
    // Sorting the tail and comparing it with the sorted ids proves that nothing was lost or
    // doubled, without demanding a changed order: a shuffle of two entries may well leave them as
    // they were.
    std::sort(order.begin() + 1, order.end());
    EXPECT_EQ(order, ids) << "the shuffle lost or doubled an entry";
    // Read again unsorted, because the later steps need to know which entry really follows which.
    order = queue_ids();

    // Paused so that `before` stays valid while the relative seek is checked: 5,000,000
    // microseconds add five seconds.
    client.method("Pause");
    ASSERT_TRUE(client.eventually([&] { return client.get_text("PlaybackStatus") == "Paused"; }));
    double before = position();
    ASSERT_TRUE(client.method("Seek", g_variant_new("(x)", static_cast<gint64>(5'000'000))));
    EXPECT_TRUE(client.eventually([&] { return std::abs(position() - (before + 5.0)) < 0.3; })) << position();

    // A position for a track that is not the current one is stale and ignored; one
    // for the current track is taken, unless it lies past the end.
    std::string stale = mpris_track_path(order[1]);
    std::string current = mpris_track_path("1.mp3");
    ASSERT_TRUE(
        client.method("SetPosition", g_variant_new("(ox)", stale.c_str(), static_cast<gint64>(20'000'000))));
    ASSERT_TRUE(
        client.method("SetPosition", g_variant_new("(ox)", current.c_str(), static_cast<gint64>(2'000'000))));
    EXPECT_TRUE(client.eventually([&] { return std::abs(position() - 2.0) < 0.3; })) << position();
    // An hour into a track of one minute. Unlike Seek, which moves on to the next track, this
    // request must leave the position at 2 s.
    ASSERT_TRUE(client.method("SetPosition",
                              g_variant_new("(ox)", current.c_str(), static_cast<gint64>(3'600'000'000))));
    // Nothing is expected to change, so there is no condition to wait for; a wrong jump gets time
    // to show instead.
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(position(), 2.0, 0.3);

    // Next leaves the played entry behind; Previous at the start of a track goes
    // to the entry before it, from the first one round to the last.
    ASSERT_TRUE(client.method("Next"));
    EXPECT_TRUE(client.eventually([&] { return current_id() == order[1]; })) << current_id();
    ASSERT_TRUE(client.method("Previous"));
    EXPECT_TRUE(client.eventually([&] { return current_id() == order[2]; })) << current_id();

    // A seek beyond the end goes on to the next track.
    ASSERT_TRUE(client.method("Seek", g_variant_new("(x)", static_cast<gint64>(600'000'000))));
    EXPECT_TRUE(client.eventually([&] { return current_id() == order[1]; })) << current_id();

    ASSERT_TRUE(client.method("Stop"));
    // Stop with a queue loaded leaves the player paused at the start of the track, not in a state
    // of its own.
    EXPECT_TRUE(client.eventually([&] { return status() == "paused" && position() < 0.3; }))
        << status() << " " << position();

    client.set("Volume", g_variant_new_double(0.5));
    EXPECT_TRUE(
        client.eventually([&] { return std::abs(snapshot()["ok"]["volume"].GetDouble() - 0.5) < 1e-6; }));
    // Out-of-range values are clamped rather than refused, so the call itself succeeds and the
    // result is exactly zero.
    client.set("Volume", g_variant_new_double(-2.0)); // below the range: silence
    EXPECT_TRUE(client.eventually([&] { return snapshot()["ok"]["volume"].GetDouble() == 0.0; }));

    // A file of the library opened by address plays as its library track.
    std::string uri = "file://" + (music / "3.mp3").string();
    ASSERT_TRUE(client.method("OpenUri", g_variant_new("(s)", uri.c_str())));
    // The opened track replaces the queue, leaving it as the single entry.
    EXPECT_TRUE(client.eventually([&] { return current_id() == "3.mp3" && queue_ids().size() == 1; }))
        << current_id();
    GError* error = nullptr;
    // Uses call() directly, because method() would record the expected refusal as a test failure.
    GVariant* refused = client.call(client.name.c_str(), kPath, kPlayer, "OpenUri",
                                    g_variant_new("(s)", "https://example.org/a.mp3"), &error);
    EXPECT_EQ(refused, nullptr);
    ASSERT_NE(error, nullptr);
    // GDBus puts the name of the remote error into the message, which is where the kind of refusal
    // can be read.
    EXPECT_NE(std::string(error->message).find("NotSupported"), std::string::npos) << error->message;
    g_error_free(error);

    // Comes last, as it ends the program; the exit code shows an orderly shutdown and not a crash.
    ASSERT_TRUE(client.method("Quit", nullptr, kRoot));
    EXPECT_EQ(app->wait(), 0);
}

} // namespace
