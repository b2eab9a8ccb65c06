// The server's audio formats over real HTTP: uploads of every format the desktop
// program plays, checked by what they hold rather than their names; files of any
// format dropped into an account's folder; the fetch from an archive of mixed
// formats; and each stream's Content-Type. A store made before formats were kept
// still serves its tracks.

#include "base/json.hpp"
#include "running_server.hpp"
#include "server/data/store.hpp"
#include "server/music.hpp"
#include "store_fixture.hpp"
#include "support/tagged_audio.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

// One fixture file: made by tagged_audio.py in `format`, tagged with a title of its
// own and one picture of `picture_bytes` bytes.
struct Sample {
    // What the content really is. It is chosen apart from the name, so a sample can hold FLAC
    // under an ".mp3" name.
    const char* format;
    // Joined to the folder the samples are made in, so it may contain a subfolder, as
    // "Cartella/fiume.flac" does. For uploads it is also the name sent to the server.
    const char* name;
    // Unique within a list, because track_titled finds a track again by this alone.
    const char* title;
    const char* content_type;
    // Differs from sample to sample, so the size of a served cover tells which file it was taken
    // from.
    int picture_bytes;
};

// Describes one sample as JSON for make_audio_files. The picture's size doubles as its seed.
std::string item_json(const fs::path& dir, const Sample& s, const char* artist) {
    JsonOut out;
    out.begin_object().member("path", (dir / s.name).string()).member("format", s.format);
    out.key("tags").begin_object().member("title", s.title).member("artist", artist);
    out.member("album", "Formati").end_object();
    out.key("pictures").begin_array().begin_object().member("mime", "image/jpeg");
    out.member("size", s.picture_bytes).member("seed", s.picture_bytes).end_object().end_array();
    out.end_object();
    return out.take();
}

// Collects the samples into one JSON array, so a single call makes the whole batch.
void make_samples(const fs::path& dir, const std::vector<Sample>& samples, const char* artist) {
    std::string list = "[";
    // The list starts as "[", so a length above 1 means an item is already there and a comma is
    // due.
    for (const auto& s : samples)
        list += (list.size() > 1 ? "," : "") + item_json(dir, s, artist);
    make_audio_files(list + "]");
}

// Every format an upload takes, with the type its stream carries. The last one
// is FLAC under an ".mp3" name: its content decides.
const std::vector<Sample> kUploads = {
    {"mp3", "uno.mp3", "Uno mp3", "audio/mpeg", 301},
    {"flac", "due.flac", "Due flac", "audio/flac", 302},
    {"oggflac", "tre.oga", "Tre ogg flac", "audio/ogg", 303},
    {"vorbis", "quattro.ogg", "Quattro vorbis", "audio/ogg", 304},
    {"opus", "cinque.opus", "Cinque opus", "audio/ogg", 305},
    {"aac", "sei.m4a", "Sei aac", "audio/mp4", 306},
    {"alac", "sette.m4a", "Sette alac", "audio/mp4", 307},
    {"wav", "otto.wav", "Otto wav", "audio/wav", 308},
    {"aiff", "nove.aiff", "Nove aiff", "audio/aiff", 309},
    {"wavpack", "dieci.wv", "Dieci wavpack", "audio/x-wavpack", 310},
    {"flac", "undici.mp3", "Undici flac come mp3", "audio/flac", 311},
};

class ServerFormats : public testing::Test {
  protected:
    // One server is shared by the whole suite. The archive is filled before the server starts,
    // since its folder is passed on the command line.
    static void SetUpTestSuite() {
        files_ = new TempDir();
        const auto dir = files_->path();
        make_samples(dir / "uploads", kUploads, "Caricatore");
        // A FLAC start over no audio frames: announced, not decodable.
        make_audio_files(R"([{"path":")" + (dir / "uploads" / "rotto.flac").string() +
                         R"(","format":"flac","truncate":2000}])");
        // An ofstream creates no folders: this works because the samples above were already
        // written to "uploads".
        std::ofstream(dir / "uploads" / "testo.flac") << "non sono musica, solo testo\n";
        make_samples(dir / "archive",
                     {{"flac", "Luna piena.flac", "Luna piena", "audio/flac", 401},
                      {"opus", "Vento caldo.opus", "Vento caldo", "audio/ogg", 402},
                      {"aac", "Sera tranquilla.m4a", "Sera tranquilla", "audio/mp4", 403},
                      {"mp3", "Alba chiara.mp3", "Alba chiara", "audio/mpeg", 404}},
                     "Archivista");
        // Named so that the query "falso allarme" matches it, while its content is plain text.
        std::ofstream(dir / "archive" / "Falso allarme.flac") << "non sono musica\n";
        // Four accounts, one for each test of this class, so that the exact track counts in one
        // test aren't disturbed by the files of another.
        server_ = new RunningServer({"--archive", (dir / "archive").string()});
        server_->add_user("carla", "pw-carla");
        server_->add_user("dario", "pw-dario");
        server_->add_user("elena", "pw-elena");
        server_->add_user("franco", "pw-franco");
        carla_ = server_->login("carla", "pw-carla");
        dario_ = server_->login("dario", "pw-dario");
        elena_ = server_->login("elena", "pw-elena");
        franco_ = server_->login("franco", "pw-franco");
    }
    static void TearDownTestSuite() {
        // The server goes first, as its archive lies inside the temporary folder.
        delete server_;
        delete files_;
    }

    // Checks the track's tags, its cover and its stream: `type` and exactly `bytes`.
    static void expect_served(const JsonValue& track, const std::string& token, const Sample& s,
                              const std::string& bytes) {
        auto c = server_->client();
        EXPECT_EQ(text(track, "title"), s.title);
        // The artist differs between callers, so here it just has to be present. Callers that know
        // it check it themselves.
        EXPECT_NE(text(track, "artist"), "<none>");
        const auto cover = text(track, "cover");
        // An rfind from position 0 that answers 0 means "starts with". It is an ASSERT because the
        // next line cuts that prefix off. A failed ASSERT leaves this helper only, and the calling
        // test goes on.
        ASSERT_EQ(cover.rfind(server_->url() + "/covers/", 0), 0u) << s.name << ": " << cover;
        // The server's own address is removed to get the path, and the cover is asked for without
        // a token, unlike the stream below.
        auto image = c.Get(cover.substr(server_->url().size()));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->body.size(), static_cast<std::size_t>(s.picture_bytes)) << s.name;
        auto stream = c.Get("/api/library/stream/" + text(track, "id"), bearer(token));
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->status, 200) << s.name;
        EXPECT_EQ(stream->get_header_value("Content-Type"), s.content_type) << s.name;
        // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not two whole
        // audio files.
        EXPECT_TRUE(stream->body == bytes) << s.name << ": the stream differs from the file";
    }

    // Rescans the account's folder and then lists its tracks, so the list shows what was read from
    // disk. The status is checked with EXPECT because ASSERT can't be used in a function that
    // returns a value.
    static JsonDoc tracks_after_rescan(const std::string& token) {
        auto c = server_->client();
        EXPECT_EQ(c.Post("/api/library/rescan", bearer(token), "", "application/json")->status, 200);
        return parsed(c.Get("/api/library/tracks", bearer(token)));
    }

    // Answers the first track with this title, or nullptr. The pointer leads into `tracks` and is
    // valid only as long as that document is.
    static const JsonValue* track_titled(const JsonDoc& tracks, const std::string& title) {
        for (const auto& t : tracks.GetArray())
            if (text(t, "title") == title) return &t;
        return nullptr;
    }

    static inline TempDir* files_ = nullptr;
    static inline RunningServer* server_ = nullptr;
    static inline std::string carla_, dario_, elena_, franco_;
};

// Each sample is uploaded, checked through the track in the answer, and checked again after a
// rescan. The second pass matters because it reads the files from disk, where "undici.mp3" must
// still be recognised as FLAC.
TEST_F(ServerFormats, UploadsOfEveryFormatAreKeptTaggedAndStreamedAsWhatTheyHold) {
    auto c = server_->client();
    for (const auto& s : kUploads) {
        SCOPED_TRACE(s.name);
        // Kept for the comparison in expect_served: the stream must give back these very bytes, so
        // a file that was converted or retagged on the way in would fail.
        const auto bytes = slurp(files_->path() / "uploads" / s.name);
        auto headers = bearer(carla_);
        headers.emplace("x-filename", s.name);
        auto res = c.Post("/api/library/upload", headers, bytes, "application/octet-stream");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        auto answer = parsed(res);
        // No sample may be taken for a copy of an earlier one, not even the second FLAC, which has
        // its own title and picture.
        EXPECT_FALSE(find_member(answer, "duplicate")->GetBool());
        const auto* track = find_member(answer, "track");
        ASSERT_NE(track, nullptr);
        expect_served(*track, carla_, s, bytes);
        // Kept under the name it was sent with.
        EXPECT_TRUE(fs::is_regular_file(server_->data() / "music" / "carla" / s.name));
    }
    // What a rescan reads again is what the upload indexed.
    auto tracks = tracks_after_rescan(carla_);
    // Eleven tracks, as many as were sent: the rescan neither loses one nor adds a second entry
    // for a file the upload had indexed.
    ASSERT_EQ(tracks.Size(), kUploads.size());
    for (const auto& s : kUploads) {
        const auto* t = track_titled(tracks, s.title);
        ASSERT_NE(t, nullptr) << s.title;
        // The id is taken from the new list, not remembered from the upload, so the check doesn't
        // rely on ids surviving a rescan.
        auto stream = c.Get("/api/library/stream/" + text(*t, "id"), bearer(carla_));
        EXPECT_EQ(stream->get_header_value("Content-Type"), s.content_type) << s.name;
    }
}

// The two files fail at different depths: "testo.flac" is text with just the name of a FLAC, while
// "rotto.flac" begins as a real one but holds no audio. Both get the same 400 and the same
// message, which speaks of MP3 whatever the format.
TEST_F(ServerFormats, UploadsThatAnnounceAFormatButDoNotDecodeAreRefusedAsBefore) {
    auto c = server_->client();
    for (const char* name : {"testo.flac", "rotto.flac"}) {
        auto headers = bearer(franco_);
        headers.emplace("x-filename", name);
        auto res = c.Post("/api/library/upload", headers, slurp(files_->path() / "uploads" / name),
                          "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << name;
        EXPECT_EQ(text(parsed(res), "error"), "il file non è un MP3 valido") << name;
    }
    // Nothing kept, nothing left half-written.
    const auto folder = server_->data() / "music" / "franco";
    // The folder may never have been made, or may have been made and left empty. The order
    // matters, as fs::is_empty throws on a path that doesn't exist.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

// Files are put into the account's folder behind the server's back, one level down in "Cartella".
// Four are there in the end and two are taken: a track needs both an audio name and audio content.
TEST_F(ServerFormats, RescanTakesEveryFormatDroppedIntoTheFolderByItsContent) {
    const std::vector<Sample> dropped = {
        {"flac", "Cartella/fiume.flac", "Fiume", "audio/flac", 501},
        {"aac", "Cartella/lago.m4a", "Lago", "audio/mp4", 502},
    };
    const auto folder = server_->data() / "music" / "elena";
    // Also creates the account's folder, which the copies below need to find in place.
    make_samples(folder, dropped, "Sorgente");
    // An audio name over content that is none, and audio under a name that is none.
    fs::copy_file(files_->path() / "uploads" / "testo.flac", folder / "falso.flac");
    // Real FLAC that could be played, left out because of its ".txt" name. If it were taken, the
    // count below would be 3.
    fs::copy_file(files_->path() / "uploads" / "due.flac", folder / "note.txt");

    auto tracks = tracks_after_rescan(elena_);
    ASSERT_EQ(tracks.Size(), 2u);
    for (const auto& s : dropped) {
        const auto* t = track_titled(tracks, s.title);
        ASSERT_NE(t, nullptr) << s.name;
        EXPECT_EQ(text(*t, "artist"), "Sorgente");
        EXPECT_EQ(text(*t, "album"), "Formati");
        // The stream is compared with the file as it lies in the folder, so indexing must have
        // left it unchanged.
        expect_served(*t, elena_, s, slurp(folder / s.name));
    }
}

// Queries are in lower case while the archive's files start with a capital, so matching has to
// ignore case. The files are then found in dario's own library with the tags they had in the
// archive.
TEST_F(ServerFormats, FetchTakesEveryFormatOfTheArchive) {
    auto c = server_->client();
    // Answers the raw result, not the parsed one, because the last query also checks the HTTP
    // status.
    auto ask = [&](const std::string& query) {
        JsonOut body;
        body.begin_object().member("query", query).end_object();
        return c.Post("/api/library/fetch", bearer(dario_), body.take(), "application/json");
    };
    struct Case {
        const char* query;
        const char* title;
        const char* content_type;
    };
    const Case cases[] = {
        {"luna piena", "Luna piena", "audio/flac"},
        {"vento caldo", "Vento caldo", "audio/ogg"},
        {"sera tranquilla", "Sera tranquilla", "audio/mp4"},
        {"alba chiara", "Alba chiara", "audio/mpeg"},
    };
    for (const auto& k : cases) {
        auto answer = parsed(ask(k.query));
        EXPECT_TRUE(find_member(answer, "ok")->GetBool()) << k.query << ": " << text(answer, "messaggio");
        EXPECT_FALSE(find_member(answer, "saltato")->GetBool()) << k.query;
    }
    // A name that matches over content that is no audio is never offered: nothing
    // is found, rather than found and then refused.
    auto junk = ask("falso allarme");
    ASSERT_TRUE(junk);
    // Finding nothing is a normal answer: status 200 with "ok" false, not an HTTP error.
    EXPECT_EQ(junk->status, 200) << junk->body;
    EXPECT_FALSE(find_member(parsed(junk), "ok")->GetBool()) << junk->body;

    auto tracks = parsed(c.Get("/api/library/tracks", bearer(dario_)));
    // Four, one for each case: the query that found nothing added no track.
    ASSERT_EQ(tracks.Size(), std::size(cases));
    for (const auto& k : cases) {
        const auto* t = track_titled(tracks, k.title);
        ASSERT_NE(t, nullptr) << k.title;
        // The artist was written into the archive's files when they were made, so seeing it here
        // shows that tags are read from the fetched file.
        EXPECT_EQ(text(*t, "artist"), "Archivista");
        EXPECT_EQ(text(*t, "cover").rfind(server_->url() + "/covers/", 0), 0u) << k.title;
        auto stream = c.Get("/api/library/stream/" + text(*t, "id"), bearer(dario_));
        EXPECT_EQ(stream->get_header_value("Content-Type"), k.content_type) << k.title;
    }
}

// A store written before formats were kept: its tracks table without the format
// column, its tracks found by ".mp3" names whatever they held.
TEST(ServerStore, AStoreFromBeforeFormatsServesItsTracksByTheirContent) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto music = data / "music" / "vera";
    fs::create_directories(music);
    // Two real files under ".mp3" names, the second holding FLAC. The difference between name and
    // content is what the test turns on.
    make_audio_files(R"([{"path":")" + (music / "vecchia.mp3").string() + R"(","format":"mp3"},)" +
                     R"({"path":")" + (music / "in-realta-flac.mp3").string() + R"(","format":"flac"}])");
    {
        // The tables are written through sqlite3 directly, as open_store would create them in
        // today's shape.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data / "cadenza.db").c_str(), &db), SQLITE_OK);
        const char* old = R"sql(
CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
    library_access INTEGER NOT NULL DEFAULT 1, quota_bytes INTEGER NOT NULL,
    read_only INTEGER NOT NULL DEFAULT 0, grace_until TEXT);
CREATE TABLE tracks(user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, id TEXT NOT NULL,
    rel_path TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, sort_key TEXT NOT NULL,
    dto TEXT NOT NULL, PRIMARY KEY(user_id, id));
INSERT INTO users(id, name, password_hash, quota_bytes) VALUES(1, 'vera', 'x', 1000000);
INSERT INTO tracks VALUES(1, 'a', 'vecchia.mp3', 1, 1, 'a', '{}');
INSERT INTO tracks VALUES(1, 'b', 'in-realta-flac.mp3', 1, 1, 'b', '{}');
)sql";
        // One call runs the whole script. The size and mtime of 1 given to both tracks don't match
        // the files on disk, which is why the rescan at the end reads them again.
        ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Closed before open_store opens the same file below.
        sqlite3_close(db);
    }
    server::init_crypto();
    // Filled in by hand to match the row inserted above: id 1 owns the two tracks, and the name is
    // that of the folder under "music".
    server::Account vera;
    vera.id = 1;
    vera.name = "vera";
    // Opened twice: the second opening finds the store already brought up to date.
    for (int round = 0; round < 2; ++round) {
        auto store = server::open_store(data);
        ASSERT_TRUE(store) << store.error().display();
        // Track "b" is the telling one: its row has no format and its name says MP3, so
        // "audio/flac" can come only from what the file holds.
        for (const auto& [id, type] : {std::pair{"a", "audio/mpeg"}, std::pair{"b", "audio/flac"}}) {
            auto file = server::track_file(**store, vera, id);
            ASSERT_TRUE(file) << file.error().text;
            EXPECT_EQ(server::content_type_of(file->format), type) << id;
        }
    }
    // A rescan reads the changed files again and keeps their formats.
    auto store = server::open_store(data);
    ASSERT_TRUE(store);
    ASSERT_TRUE(server::rescan_account(**store, vera, "http://x"));
    // Reads the column itself and not track_file's answer, to see that the rescan stored the
    // format. Sorted by path, "in-realta-flac.mp3" comes before "vecchia.mp3".
    server::Stmt s(**store, "SELECT rel_path, format FROM tracks WHERE user_id = 1 ORDER BY rel_path");
    std::vector<std::pair<std::string, std::string>> rows;
    while (s.step())
        rows.emplace_back(s.text(0), s.text(1));
    // The expected value is wrapped in parentheses because the macro would otherwise split it at
    // the commas inside the braces.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"in-realta-flac.mp3", "flac"},
                                                                      {"vecchia.mp3", "mp3"}}));
}

} // namespace
} // namespace cadenza::test
