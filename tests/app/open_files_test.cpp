// Files named on the command line (a file manager's "Open with", the desktop
// entry's %U): queued and played in the order given.
#include "app/open_files.hpp"
#include "support/headless.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace cadenza;

namespace {

// An argument is accepted as an absolute path or as a file URI with an empty host or localhost.
// Paths come back normalised, so "/musica/./x/../a.mp3" gives "/musica/a.mp3".
TEST(OpenFiles, WhatAnArgumentNames) {
    struct Case {
        const char* arg;
        std::optional<fs::path> path;
    };
    // Decoding works on bytes: %E9 alone is not valid UTF-8 but still names a file. Cut or non-hex
    // escapes, an encoded NUL and a query part make the argument name nothing.
    for (const Case& c : {
             Case{"/musica/a.mp3", fs::path("/musica/a.mp3")},
             Case{"/musica/./x/../a.mp3", fs::path("/musica/a.mp3")},
             Case{"file:///musica/un%20brano%25.mp3", fs::path("/musica/un brano%.mp3")},
             Case{"file://localhost/musica/a.mp3", fs::path("/musica/a.mp3")},
             Case{"file:///musica/caf%C3%A9.mp3", fs::path("/musica/caf\xc3\xa9.mp3")},
             Case{"file:///musica/%E9.mp3", fs::path("/musica/\xe9.mp3")},
             Case{"relativo.mp3", std::nullopt},
             Case{"", std::nullopt},
             Case{"file://altro-host/a.mp3", std::nullopt},
             Case{"https://example.org/a.mp3", std::nullopt},
             Case{"file:///a%2.mp3", std::nullopt},
             Case{"file:///a%zz.mp3", std::nullopt},
             Case{"file:///a%00b.mp3", std::nullopt},
             Case{"file:///a.mp3?x=1", std::nullopt},
         }) {
        EXPECT_EQ(path_of_file_argument(c.arg), c.path) << c.arg;
    }
}

// Paths and URIs in any mix play in order; a missing file and one that is not an
// MP3 are left out, and the rest still play.
TEST(OpenFiles, TheCommandLineQueuesAndPlaysInOrder) {
    // Declared before the program below, so it is destroyed after it.
    test::TempAppDirs dirs;
    fs::path dir = dirs.root.path() / "Scaricati";
    // The titles differ from the file names because the queue is checked by title. Paths go into
    // the JSON unescaped, so they must hold no quotes or backslashes.
    test::make_mp3s(R"([{"path":")" + (dir / "b b.mp3").string() + R"(","id3v2":{"title":"Bi"}},)" +
                    R"({"path":")" + (dir / "a.mp3").string() + R"(","id3v2":{"title":"A"}}])");
    test::write_file(dir / "note.txt", "testo");
    // SDL's disk driver writes the sound to a file, here /dev/null, so no sound card is needed. "b
    // b" comes before "a" among the arguments, so a queue sorted by name would fail the check.
    test::Headless h(std::map<std::string, std::string>{{"SDL_AUDIODRIVER", "disk"},
                                                        {"SDL_DISKAUDIOFILE", "/dev/null"},
                                                        {"SDL_DISKAUDIODELAY", "23"}},
                     {"file://" + dir.string() + "/b%20b.mp3", (dir / "manca.mp3").string(),
                      (dir / "note.txt").string(), (dir / "a.mp3").string()});
    std::string titles, status;
    // The lambda runs repeatedly, hence the clearing of titles on each pass. Both strings live
    // outside it so that the checks below show the last values seen if the wait runs out.
    test::wait_until([&] {
        auto s = h.call("player_get_snapshot");
        titles.clear();
        for (const auto& item : s["ok"]["queue"].GetArray())
            titles += (titles.empty() ? "" : ",") + std::string(as_view(item["title"]));
        status = as_view(s["ok"]["status"]);
        return titles == "Bi,A" && status == "playing";
    });
    EXPECT_EQ(titles, "Bi,A");
    EXPECT_EQ(status, "playing");
    // The input is closed before waiting, as its end is what tells the program to leave.
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
}

} // namespace
