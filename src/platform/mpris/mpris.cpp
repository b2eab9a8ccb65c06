// The MPRIS2 service on the session bus.
//
// Threads: the thread "cadenza-mpris" owns a GLib main context of its own and does
// everything that touches the bus there: owning the name, answering property reads
// and method calls, emitting PropertiesChanged and Seeked. `publish` and
// `set_position` may be called on any thread: they store the newest state under
// `MprisService::mutex` and wake the thread, which reads it under the same mutex.
// Requests (MediaRequests) are called on the bus thread, never under the mutex.

#include "platform/mpris/mpris.hpp"

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace cadenza {

namespace {

constexpr const char* kBusName = "org.mpris.MediaPlayer2.cadenza";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The Player properties whose changes are signalled (Position never is: clients
// read it, and learn of jumps from Seeked).
constexpr const char* kSignalled[] = {"PlaybackStatus", "Shuffle",     "Metadata",   "Volume",  "CanGoNext",
                                      "CanGoPrevious",  "CanPlay",     "CanPause",   "CanSeek", "CanControl",
                                      "Rate",           "MinimumRate", "MaximumRate"};

const char* status_name(MediaStatus s) {
    switch (s) {
    case MediaStatus::Playing:
        return "Playing";
    case MediaStatus::Paused:
        return "Paused";
    case MediaStatus::Stopped:
        break;
    }
    return "Stopped";
}

GVariant* metadata(const std::optional<MediaTrack>& track) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (!track) {
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(kNoTrack));
        return g_variant_builder_end(&b);
    }
    std::string path = mpris_track_path(track->id);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(path.c_str()));
    if (track->length_us > 0)
        g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(track->length_us));
    // Texts on the bus must be valid UTF-8; tags that are not are shown repaired.
    auto text = [](const std::string& s) {
        gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
        GVariant* v = g_variant_new_string(valid);
        g_free(valid);
        return v;
    };
    g_variant_builder_add(&b, "{sv}", "xesam:title", text(track->title));
    GVariantBuilder artists;
    g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
    for (const auto& a : track->artists)
        g_variant_builder_add_value(&artists, text(a));
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
    if (!track->album.empty()) g_variant_builder_add(&b, "{sv}", "xesam:album", text(track->album));
    if (!track->art_url.empty()) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", text(track->art_url));
    return g_variant_builder_end(&b);
}

} // namespace

std::string mpris_track_path(const std::string& track_id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path = "/com/cadenza/app/track/t";
    for (unsigned char c : track_id) {
        path += kHex[c >> 4];
        path += kHex[c & 15];
    }
    return path;
}

struct MprisService {
    MediaRequests requests;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Written by any thread, read by the bus thread.
    std::mutex mutex;
    MediaState state;
    int64_t position_us = 0;
    gint64 position_stamp = 0; // monotonic time of the reading, in microseconds
    bool seeked = false;       // a jump not yet signalled

    // Bus thread only.
    GDBusConnection* connection = nullptr;
    guint owner_id = 0;
    bool tried_instance_name = false;
    std::map<std::string, GVariant*> last_sent; // Player properties as last signalled

    MediaState read_state() {
        std::lock_guard lock(mutex);
        return state;
    }

    // Where playback is now: the last reading moved on by the time since while
    // playing, never past the track's end.
    int64_t position_now() {
        std::lock_guard lock(mutex);
        int64_t p = position_us;
        if (state.status == MediaStatus::Playing) p += g_get_monotonic_time() - position_stamp;
        if (state.track && state.track->length_us > 0) p = std::min(p, state.track->length_us);
        return std::max<int64_t>(p, 0);
    }

    GVariant* player_property(const MediaState& s, std::string_view name) {
        bool queue = s.has_queue;
        if (name == "PlaybackStatus") return g_variant_new_string(status_name(s.status));
        if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate")
            return g_variant_new_double(1.0);
        if (name == "Shuffle") return g_variant_new_boolean(s.shuffle);
        if (name == "Metadata") return metadata(s.track);
        if (name == "Volume") return g_variant_new_double(s.volume);
        if (name == "Position") return g_variant_new_int64(position_now());
        if (name == "CanGoNext" || name == "CanGoPrevious" || name == "CanPlay" || name == "CanPause")
            return g_variant_new_boolean(queue);
        if (name == "CanSeek") return g_variant_new_boolean(s.track && s.track->length_us > 0);
        if (name == "CanControl") return g_variant_new_boolean(TRUE);
        return nullptr;
    }

    GVariant* root_property(std::string_view name) {
        if (name == "CanQuit") return g_variant_new_boolean(static_cast<bool>(requests.quit));
        if (name == "CanRaise") return g_variant_new_boolean(static_cast<bool>(requests.raise));
        if (name == "HasTrackList") return g_variant_new_boolean(FALSE);
        if (name == "Identity") return g_variant_new_string(kProductName);
        if (name == "DesktopEntry") return g_variant_new_string(kAppIdentifier);
        if (name == "SupportedUriSchemes") {
            const char* schemes[] = {"file", nullptr};
            return g_variant_new_strv(schemes, -1);
        }
        if (name == "SupportedMimeTypes") {
            const char* types[] = {"audio/mpeg", nullptr};
            return g_variant_new_strv(types, -1);
        }
        return nullptr;
    }

    // Signals every Player property that differs from what was last signalled,
    // then a pending jump of the position.
    void flush() {
        if (!connection) return;
        MediaState s = read_state();
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        bool any = false;
        for (const char* name : kSignalled) {
            GVariant* now = g_variant_ref_sink(player_property(s, name));
            auto it = last_sent.find(name);
            if (it != last_sent.end() && g_variant_equal(it->second, now)) {
                g_variant_unref(now);
                continue;
            }
            if (it != last_sent.end()) g_variant_unref(it->second);
            last_sent[name] = now;
            g_variant_builder_add(&changed, "{sv}", name, now);
            any = true;
        }
        GVariant* changes = g_variant_builder_end(&changed);
        if (any) {
            g_dbus_connection_emit_signal(
                connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(s@a{sv}@as)", kPlayerInterface, changes, g_variant_new_strv(nullptr, 0)),
                nullptr);
        } else {
            g_variant_unref(g_variant_ref_sink(changes));
        }
        bool jump;
        {
            std::lock_guard lock(mutex);
            jump = seeked;
            seeked = false;
        }
        if (jump)
            g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                          g_variant_new("(x)", position_now()), nullptr);
    }

    void call_method(const std::string& iface, const std::string& method, GVariant* params,
                     GDBusMethodInvocation* invocation) {
        MediaState s = read_state();
        if (iface == kRootInterface) {
            if (method == "Raise" && requests.raise) requests.raise();
            if (method == "Quit" && requests.quit) {
                // The caller hears the answer before the program ends.
                g_dbus_method_invocation_return_value(invocation, nullptr);
                if (connection) g_dbus_connection_flush_sync(connection, nullptr, nullptr);
                requests.quit();
                return;
            }
        } else if (method == "PlayPause") {
            requests.act(MediaAction::PlayPause);
        } else if (method == "Play") {
            requests.act(MediaAction::Play);
        } else if (method == "Pause") {
            requests.act(MediaAction::Pause);
        } else if (method == "Stop") {
            requests.act(MediaAction::Stop);
        } else if (method == "Next") {
            requests.act(MediaAction::Next);
        } else if (method == "Previous") {
            requests.act(MediaAction::Previous);
        } else if (method == "Seek") {
            gint64 offset = 0;
            g_variant_get(params, "(x)", &offset);
            if (s.track && s.track->length_us > 0) {
                int64_t target = std::max<int64_t>(position_now() + offset, 0);
                // Past the end, a seek goes on to the next track.
                if (target > s.track->length_us)
                    requests.act(MediaAction::Next);
                else
                    requests.seek_to(target);
            }
        } else if (method == "SetPosition") {
            const char* track = nullptr;
            gint64 position = 0;
            g_variant_get(params, "(&ox)", &track, &position);
            // A position meant for another track than the current one is stale.
            if (s.track && mpris_track_path(s.track->id) == track && position >= 0 &&
                position <= s.track->length_us)
                requests.seek_to(position);
        } else if (method == "OpenUri") {
            const char* uri = nullptr;
            g_variant_get(params, "(&s)", &uri);
            if (!std::string_view(uri).starts_with("file://")) {
                g_dbus_method_invocation_return_dbus_error(invocation,
                                                           "org.freedesktop.DBus.Error.NotSupported",
                                                           "sono supportati solo indirizzi file://");
                return;
            }
            requests.open_uri(uri);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool set_property(std::string_view name, GVariant* value) {
        if (name == "Volume") {
            requests.set_volume(std::clamp(g_variant_get_double(value), 0.0, 1.0));
        } else if (name == "Shuffle") {
            requests.set_shuffle(g_variant_get_boolean(value));
        }
        // Rate: only 1.0 is offered, so there is nothing to change.
        return true;
    }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<MprisService*>(data)->call_method(iface, method, params, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                          GError** error, gpointer data) {
    auto* service = static_cast<MprisService*>(data);
    GVariant* v = std::string_view(iface) == kRootInterface
                      ? service->root_property(name)
                      : service->player_property(service->read_state(), name);
    if (!v)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "proprietà sconosciuta: %s", name);
    return v;
}

gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                         GVariant* value, GError**, gpointer data) {
    return static_cast<MprisService*>(data)->set_property(name, value);
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, on_set_property, {}};

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* service = static_cast<MprisService*>(data);
    if (service->connection) return; // the instance name, on the same connection
    service->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    for (GDBusInterfaceInfo** iface = node->interfaces; *iface; ++iface) {
        if (!g_dbus_connection_register_object(connection, kObjectPath, *iface, &kVTable, service, nullptr,
                                               &error)) {
            log::warn("controlli multimediali: registrazione non riuscita: {}", error->message);
            g_clear_error(&error);
        }
    }
    g_dbus_node_info_unref(node);
    service->flush();
}

void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
    auto* service = static_cast<MprisService*>(data);
    if (!connection) {
        log::warn("controlli multimediali: nessun bus di sessione");
        return;
    }
    // Another instance holds the plain name: this one takes its own.
    if (service->tried_instance_name) {
        log::warn("controlli multimediali: nome {} non disponibile", name);
        return;
    }
    service->tried_instance_name = true;
    std::string instance = std::string(kBusName) + ".instance" + std::to_string(::getpid());
    g_bus_unown_name(service->owner_id);
    service->owner_id = g_bus_own_name_on_connection(
        connection, instance.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, on_name_lost, service, nullptr);
}

gboolean flush_source(gpointer data) {
    static_cast<MprisService*>(data)->flush();
    return G_SOURCE_REMOVE;
}

// Whether a session bus is there to join: named by the environment, or at its
// usual place. Otherwise GLib would start one of its own (autolaunch), a daemon
// that outlives the program.
bool session_bus_known() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    std::string bus = std::string(runtime) + "/bus";
    return g_file_test(bus.c_str(), G_FILE_TEST_EXISTS);
}

// Runs `fn` on the bus thread, always later: invoking the context directly would
// run it on the calling thread whenever the bus thread does not hold the context.
void on_bus_thread(MprisService& service, GSourceFunc fn) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, &service, nullptr);
    g_source_attach(source, service.context);
    g_source_unref(source);
}

void wake(MprisService& service) {
    on_bus_thread(service, flush_source);
}

gboolean quit_source(gpointer data) {
    g_main_loop_quit(static_cast<MprisService*>(data)->loop);
    return G_SOURCE_REMOVE;
}

} // namespace

MprisControls::MprisControls(MediaRequests requests) : service_(std::make_unique<MprisService>()) {
    MprisService* s = service_.get();
    s->requests = std::move(requests);
    s->context = g_main_context_new();
    s->loop = g_main_loop_new(s->context, FALSE);
    // The D-Bus connection type is registered here, before the thread exists. GLib
    // registers a type on first use under its type lock; this thread doing so while
    // another thread (the credential store's first lookup) builds a class that needs
    // the same type deadlocks both for good.
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    s->thread = std::thread([s] {
        pthread_setname_np(pthread_self(), "cadenza-mpris");
        g_main_context_push_thread_default(s->context);
        if (session_bus_known())
            s->owner_id = g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                         on_bus_acquired, nullptr, on_name_lost, s, nullptr);
        else
            log::warn("controlli multimediali: nessun bus di sessione");
        g_main_loop_run(s->loop);
        if (s->owner_id) g_bus_unown_name(s->owner_id);
        if (s->connection) {
            g_dbus_connection_flush_sync(s->connection, nullptr, nullptr);
            g_object_unref(s->connection);
        }
        for (auto& [name, v] : s->last_sent)
            g_variant_unref(v);
        g_main_context_pop_thread_default(s->context);
    });
}

MprisControls::~MprisControls() {
    on_bus_thread(*service_, quit_source);
    service_->thread.join();
    g_main_loop_unref(service_->loop);
    g_main_context_unref(service_->context);
}

void MprisControls::publish(const MediaState& state) {
    {
        std::lock_guard lock(service_->mutex);
        // The position reading moves on by the time played until now, so that a
        // pause or a resume keeps it.
        gint64 now = g_get_monotonic_time();
        if (service_->state.status == MediaStatus::Playing)
            service_->position_us += now - service_->position_stamp;
        service_->position_stamp = now;
        service_->state = state;
    }
    wake(*service_);
}

void MprisControls::set_position(int64_t position_us, bool jumped) {
    {
        std::lock_guard lock(service_->mutex);
        service_->position_us = position_us;
        service_->position_stamp = g_get_monotonic_time();
        service_->seeked = service_->seeked || jumped;
    }
    if (jumped) wake(*service_);
}

} // namespace cadenza
