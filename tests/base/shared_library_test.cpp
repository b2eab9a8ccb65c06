#include "base/shared_library.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

// A library opened at run time either fills every slot or says what it lacks.
TEST(LibraryLoader, FillsFunctionsOrNamesWhatIsMissing) {
    using StrlenFn = std::size_t (*)(const char*);
    {
        LibraryLoader libc("libc.so.6");
        StrlenFn length = nullptr;
        libc.need("strlen", length);
        ASSERT_FALSE(libc.error());
        ASSERT_NE(length, nullptr);
        EXPECT_EQ(length("cadenza"), 7u);

        StrlenFn absent = nullptr;
        libc.need("cadenza_non_esiste", absent);
        libc.need("cadenza_neppure", absent);
        EXPECT_EQ(absent, nullptr);
        EXPECT_EQ(libc.error(), "manca cadenza_non_esiste"); // the first one missing
    }
    {
        LibraryLoader none("libcadenza-non-esiste.so.0");
        StrlenFn length = nullptr;
        none.need("strlen", length);
        EXPECT_EQ(length, nullptr);
        ASSERT_TRUE(none.error());
        EXPECT_NE(none.error()->find("libcadenza-non-esiste.so.0"), std::string::npos) << *none.error();
    }
}

} // namespace
} // namespace cadenza
