/*
 * Checks loading, saving and updating a settings record that lives in two places: a JSON file, and
 * a credential store that holds the sign-in token. The fixture tests put a starting text in the
 * file or a token in the store, run load, save or update, and then look at the raw file, the store
 * or a fresh load. The in-memory store can refuse reads or writes, which shows what happens to the
 * token and the file when only one of the two works. The last test repeats the move of a token
 * from file to store with the real Secret Service.
 */
#include "platform/secret/secret_store.hpp"
#include "settings/settings.hpp"
#include "support/memory_store.hpp"

#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cadenza {
namespace {

using test::read_file;
using test::write_file;

// gtest builds this anew for each test, so no file or token carries over. `path` is initialised
// from `dir` and has to stay declared after it.
struct SettingsTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir / "settings.json";
    MemoryCredentialStore store;
};

void expect_default(const Settings& s) {
    EXPECT_FALSE(s.music_folder);
    EXPECT_EQ(s.active_source, "");
    EXPECT_EQ(s.server_url, "");
    EXPECT_FALSE(s.auth_token);
    EXPECT_FALSE(s.profile_username);
}

TEST_F(SettingsTest, UnreadableFilesGiveTheDefaultRecord) {
    // One fault each: no text, blanks, a repeated key, a number or null where a string belongs, a
    // root that is no object, a byte that is not UTF-8, a missing closing brace. The record is
    // rejected whole: the repeated key gives neither /a nor /b.
    const std::string files[] = {
        "",
        "   ",
        R"({"music_folder": "/a", "music_folder": "/b"})",
        R"({"music_folder": 5})",
        R"({"active_source": null})",
        R"(["not", "an", "object"])",
        "{\"music_folder\": \"/m\xff\"}",
        R"({"music_folder": "/a")",
    };
    expect_default(load_settings(path, store)); // no file at all
    for (const auto& text : files) {
        write_file(path, text);
        SCOPED_TRACE(text);
        expect_default(load_settings(path, store));
    }
}

TEST_F(SettingsTest, UnknownKeysAreIgnoredAndTheNextSaveWritesTheFiveKeysInOrder) {
    write_file(path, R"({"zzz": [1, 2], "server_url": "https://m.example", "music_folder": "/Musica/è"})");
    Settings s = load_settings(path, store);
    EXPECT_EQ(s.music_folder, "/Musica/è");
    EXPECT_EQ(s.server_url, "https://m.example");
    s.active_source = "device";
    ASSERT_TRUE(save_settings(s, path, store));
    // Comparing the whole text pins the key order, the two-space indent, null for an unset
    // optional, the unescaped è and the lack of a final newline.
    EXPECT_EQ(read_file(path), "{\n"
                               "  \"music_folder\": \"/Musica/è\",\n"
                               "  \"active_source\": \"device\",\n"
                               "  \"server_url\": \"https://m.example\",\n"
                               "  \"auth_token\": null,\n"
                               "  \"profile_username\": null\n"
                               "}");
}

// A token that would inject request headers is never used, wherever it was kept;
// the store's copy is left alone, the file's is dropped at the next save.
TEST_F(SettingsTest, TokensWithControlCharactersMeanSignedOut) {
    write_file(path, R"({"active_source":"profile"})");
    // CR LF ends a header line, so whatever follows it would be sent as a header of its own.
    store.set_token("T\r\nX-Evil: 1");
    EXPECT_EQ(load_settings(path, store).auth_token, std::nullopt);
    EXPECT_EQ(store.token(), "T\r\nX-Evil: 1");

    // In a raw string the escape stays six characters, and only the JSON parser turns it into a
    // NUL inside the token. The store is emptied next, so the file's token is the one under test.
    write_file(path, R"({"active_source":"profile","auth_token":"T\u0000"})");
    store.set_token(std::nullopt);
    Settings s = load_settings(path, store);
    EXPECT_EQ(s.auth_token, std::nullopt);
    ASSERT_TRUE(save_settings(s, path, store));
    EXPECT_EQ(read_file(path).find("T\\u0000"), std::string::npos);
    EXPECT_TRUE(is_usable_token("eyJhbGciOi.J9-_~+/="));
}

TEST_F(SettingsTest, TokenLivesInTheStoreAndNeverInTheFile) {
    Settings s = load_settings(path, store);
    s.active_source = "profile";
    s.auth_token = "tok-1";
    s.profile_username = "anna";
    ASSERT_TRUE(save_settings(s, path, store));
    EXPECT_EQ(store.token(), "tok-1");
    EXPECT_EQ(read_file(path).find("tok-1"), std::string::npos);
    EXPECT_EQ(load_settings(path, store).auth_token, "tok-1");

    // Sign-out removes it from the store.
    Settings out = load_settings(path, store);
    // A missing token clears the store here, where the store could be read. When reads are
    // refused, as in the next test, the same missing token must leave it alone.
    out.auth_token.reset();
    ASSERT_TRUE(save_settings(out, path, store));
    EXPECT_FALSE(store.token());
    EXPECT_FALSE(load_settings(path, store).auth_token);
}

TEST_F(SettingsTest, UnreadableStoreMeansSignedOutAndIsNotErasedBySaves) {
    store.set_token("tok-kept");
    store.refuse_reads(true);
    Settings s = load_settings(path, store);
    EXPECT_FALSE(s.auth_token);
    s.music_folder = "/m";
    ASSERT_TRUE(save_settings(s, path, store));
    EXPECT_EQ(store.token(), "tok-kept");
}

TEST_F(SettingsTest, RefusedStoreFailsTheSaveOfANewTokenAndLeavesTheFile) {
    write_file(path, R"({"music_folder": "/m"})");
    store.refuse_writes(true);
    Settings s = load_settings(path, store);
    s.active_source = "profile";
    s.auth_token = "fresh";
    auto r = save_settings(s, path, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("impossibile conservare le credenziali", 0), 0u);
    // The file must not say "profile" when its token was never stored, so a failed store write has
    // to leave the file's old text as it was.
    EXPECT_EQ(read_file(path), R"({"music_folder": "/m"})");
}

TEST_F(SettingsTest, RefusedStoreKeepsALegacyTokenInItsFile) {
    write_file(path, R"({"active_source": "profile", "auth_token": "old"})");
    store.refuse_writes(true);
    Settings s = load_settings(path, store);
    EXPECT_EQ(s.auth_token, "old");
    s.server_url = "https://x.example";
    // Unlike a new token, this one was already in the file, so the refusal does not fail the save:
    // the token stays where it was and the other change is written.
    ASSERT_TRUE(save_settings(s, path, store));
    EXPECT_NE(read_file(path).find("\"auth_token\": \"old\""), std::string::npos);
}

// Commands run on several threads at once, each changing its own field: every
// change survives, and a reader meanwhile never sees the record fall to defaults.
TEST_F(SettingsTest, ConcurrentChangesOfDifferentFieldsAllSurvive) {
    write_file(path, R"({"music_folder": "/start"})");
    constexpr int kRounds = 40;
    using Field = std::optional<std::string> Settings::*;
    std::atomic<bool> reader_saw_defaults{false};
    std::atomic<int> failures{0};
    auto set_text = [&](auto member, std::string prefix) {
        for (int i = 1; i <= kRounds; ++i) {
            auto st = update_settings(path, store, [&](Settings& s) -> Status {
                s.*member = prefix + std::to_string(i);
                return {};
            });
            if (!st) ++failures;
        }
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back(set_text, Field{&Settings::music_folder}, "/m");
    threads.emplace_back(set_text, &Settings::active_source, "source-");
    threads.emplace_back(set_text, &Settings::server_url, "https://s");
    threads.emplace_back(set_text, Field{&Settings::profile_username}, "user-");
    std::thread reader([&] {
        // The file has a music folder from the start and no writer clears it, so a load without
        // one can only have fallen back to defaults.
        while (!done)
            if (!load_settings(path, store).music_folder) reader_saw_defaults = true;
    });
    for (auto& t : threads)
        t.join();
    // Set only after the writers are joined, so that the reader overlaps all of their saves.
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(reader_saw_defaults);
    Settings s = load_settings(path, store);
    const std::string last = std::to_string(kRounds);
    EXPECT_EQ(s.music_folder, "/m" + last);
    EXPECT_EQ(s.active_source, "source-" + last);
    EXPECT_EQ(s.server_url, "https://s" + last);
    EXPECT_EQ(s.profile_username, "user-" + last);
    // A temporary file left behind by any save would show up as a second entry.
    EXPECT_EQ(test::folder_entries(dir.path()), std::vector<std::string>{"settings.json"});
}

// A save that stops after any number of bytes (a full disk, a crash) leaves the
// old file whole, so the user's choices are never read back as defaults and then
// saved over.
TEST_F(SettingsTest, ASaveCutShortAtAnyByteLeavesTheOldFileWhole) {
    const std::string old_text = R"({"music_folder": "/Musica", "active_source": "profile", )"
                                 R"("server_url": "https://m.example", "profile_username": "anna"})";
    write_file(path, old_text);
    store.set_token("tok");
    Settings changed = load_settings(path, store);
    changed.server_url = "https://other.example";
    // The length of the complete new text, so the cuts from 0 to full - 1 each stop at least one
    // byte short of it.
    const std::size_t full = settings_to_json(changed, std::nullopt).size();

    for (std::size_t cut = 0; cut < full; ++cut) {
        SCOPED_TRACE(cut);
        Status st;
        {
            // The limit ends with this block, so the checks below and the later full save run
            // without it; `st` is declared outside to outlive it.
            test::FileSizeLimit limit(cut);
            st = update_settings(path, store, [](Settings& s) -> Status {
                s.server_url = "https://other.example";
                return {};
            });
        }
        EXPECT_FALSE(st);
        // Stops at the first damaged file, because each further round starts from the same old
        // text.
        ASSERT_EQ(read_file(path), old_text);
    }
    ASSERT_TRUE(update_settings(path, store, [](Settings& s) -> Status {
        s.profile_username = "bruno";
        return {};
    }));
    Settings s = load_settings(path, store);
    EXPECT_EQ(s.music_folder, "/Musica");
    EXPECT_EQ(s.active_source, "profile");
    // Still the old address: the record changed in the failed saves was not kept anywhere and did
    // not slip in with this one.
    EXPECT_EQ(s.server_url, "https://m.example");
    EXPECT_EQ(s.profile_username, "bruno");
    EXPECT_EQ(s.auth_token, "tok");
    EXPECT_EQ(test::folder_entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, AFailedChangeSavesNothing) {
    write_file(path, R"({"music_folder": "/m"})");
    auto st = update_settings(path, store, [](Settings& s) -> Status {
        // The field is changed before the failure is returned, so the test shows that the altered
        // record is dropped rather than written.
        s.music_folder = "/other";
        return fail_message("no");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(read_file(path), R"({"music_folder": "/m"})");
}

// The real Secret Service of the test session (gnome-keyring).
TEST(SettingsSecretService, LegacyTokenMovesToTheSecretServiceAtTheNextSave) {
    test::TempDir dir;
    auto path = dir / "settings.json";
    SecretServiceStore store;
    // This store outlasts the test, so a token from an earlier run has to go first or it could
    // hide the one in the file.
    ASSERT_TRUE(store.delete_token());

    write_file(path, R"({"active_source": "profile", "auth_token": "legacy-tok", "profile_username": "u"})");
    Settings s = load_settings(path, store);
    EXPECT_EQ(s.auth_token, "legacy-tok");
    s.server_url = "https://music.example";
    ASSERT_TRUE(save_settings(s, path, store));

    EXPECT_NE(read_file(path).find("\"auth_token\": null"), std::string::npos);
    EXPECT_EQ(read_file(path).find("legacy-tok"), std::string::npos);
    auto stored = store.load_token();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "legacy-tok");
    Settings again = load_settings(path, store);
    EXPECT_EQ(again.auth_token, "legacy-tok");
    EXPECT_EQ(again.profile_username, "u");

    again.auth_token.reset();
    ASSERT_TRUE(save_settings(again, path, store));
    stored = store.load_token();
    ASSERT_TRUE(stored);
    // The outer result says that the store could be read, the inner optional that it holds no
    // token.
    EXPECT_FALSE(*stored);
}

} // namespace
} // namespace cadenza
