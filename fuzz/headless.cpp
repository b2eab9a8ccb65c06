// The line reader of the headless bridge: standard input, one JSON request per
// line, from whatever program drives it. The input is fed to `serve` as it stands;
// every command answers at once (its arguments back, or an error naming it) and
// sends an event, so that the reply and event writers see the parsed values too.
// Output goes to /dev/null.

#include "platform/headless/bridge.hpp"

#include "base/json.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace cadenza;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* sink = [] {
        std::FILE* f = std::fopen("/dev/null", "w");
        if (!f) std::abort();
        return f;
    }();
    HeadlessBridge bridge(sink);
    const CallFn call = [&bridge](std::string_view name, JsonDoc args, ReplyFn reply) {
        std::string echoed = to_json_text(args);
        bridge.emit(name, echoed);
        if (!name.empty() && name.front() == 'e')
            reply(std::unexpected(std::string(name)));
        else
            reply(std::move(echoed));
    };
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    bridge.serve(call, in);
    return 0;
}
