/*
 * Pins the text an AppError shows for a table of values, then its JSON form, which is that text as
 * one quoted string, and last the way a plain std::error_code becomes an AppError through fail()
 * and Result.
 */
#include "base/error.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

TEST(AppError, DisplayTextsOfEveryVariant) {
    // The rows that wrap another type give it bare, so the table compiles only while those types
    // convert to AppError implicitly.
    struct Case {
        AppError error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_error_code(std::errc::no_such_file_or_directory), "io error: No such file or directory"},
        {JsonError{"EOF while parsing"}, "json error: EOF while parsing"},
        {ShellError{"unknown path"}, "shell error: unknown path"},
        {NetworkError{"Timeout was reached"}, "errore di rete: Timeout was reached"},
        {AppError::no_music_folder(), "nessuna cartella musica configurata"},
        {AppError::max_required(), "max_required"},
        {AppError::message("non hai effettuato l'accesso al profilo"),
         "non hai effettuato l'accesso al profilo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
    }
}

TEST(AppError, SerialisesAsAJsonStringOfItsText) {
    EXPECT_EQ(to_json(AppError::max_required()), "\"max_required\"");
    // Double quotes inside the text gain a backslash, while the apostrophe passes unchanged.
    EXPECT_EQ(to_json(AppError::message("la cartella \"x\" non esiste piu'")),
              "\"la cartella \\\"x\\\" non esiste piu'\"");
}

TEST(AppError, WrappedErrorsPropagateImplicitly) {
    auto failing = []() -> Result<int> { return fail(std::make_error_code(std::errc::permission_denied)); };
    auto r = failing();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<AppError::Io>());
    EXPECT_EQ(r.error().display(), "io error: Permission denied");
}

} // namespace
} // namespace cadenza
