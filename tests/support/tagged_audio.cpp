#include "support/tagged_audio.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace cadenza::test {

void make_audio_files(const std::string& items_json) {
    // Debian's own interpreter: it is the one that sees python3-mutagen.
    std::string cmd = "/usr/bin/python3 '" CADENZA_SOURCE_DIR "/tests/support/tagged_audio.py'";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(items_json.data(), 1, items_json.size(), p);
    ASSERT_EQ(::pclose(p), 0) << "tagged_audio.py failed for " << items_json;
}

} // namespace cadenza::test
