#pragma once
// The server's operations by method and path, and what they share: the
// context, the JSON replies, authentication and the access rules. The one
// route table is in routes.cpp; the handlers live beside their subsystem
// (account_, me_, library_ and remote_routes.cpp) and are declared in
// handlers.hpp.
//
// Threads: the admission of a request (its token looked up in the store) and
// its handler run on the worker pool, so a handler may block on the store or
// the disk; held heartbeats hold no worker.

#include "base/json.hpp"
#include "server/accounts.hpp"
#include "server/archive.hpp"
#include "server/data/store.hpp"
#include "server/http/front.hpp"
#include "server/http/route.hpp"
#include "server/refusal.hpp"
#include "server/relay.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cadenza::server {

inline constexpr std::size_t kMaxJsonBody = std::size_t(1) << 20;
inline constexpr std::size_t kDefaultUploadCap = std::size_t(200) << 20;

struct ServerConfig {
    std::string public_url; // no trailing "/"
    std::optional<std::filesystem::path> archive;
    int64_t code_ttl_secs = 600;
    std::size_t upload_cap = kDefaultUploadCap;
    int64_t token_ttl_days = kDefaultTokenTtlDays;
    // Where uploads are written while they arrive (DATA/tmp).
    std::filesystem::path upload_dir;
};

// Each account's track list as last answered, until its library changes
// (rescan, upload, fetch): building it takes a few hundred milliseconds for a
// large library and the store's lock meanwhile.
struct TrackListCache {
    std::mutex lock;
    std::unordered_map<int64_t, std::shared_ptr<const std::string>> lists;
    // Raised at every change, so that a list built across a change is not kept.
    std::unordered_map<int64_t, uint64_t> generation;
};

struct ServerContext {
    Store& store;
    Relay& relay;
    boost::asio::thread_pool& workers;
    ServerConfig config;
    SignInThrottle throttle;
    ArchiveIndex archive;
    TrackListCache track_lists;
};

// One request as its handler sees it: the account for routes that ask for one
// (set whenever the route's access is not Public), and the pattern's captures
// in order, percent-decoded.
struct Call {
    ServerContext& ctx;
    const HttpRequest& req;
    const Account* account = nullptr;
    std::vector<std::string> captures;
};

// A route's work: a reply now, or, for a request answered later (a held
// heartbeat), the responder kept.
struct RouteWork {
    HttpReply (*now)(const Call& call) = nullptr;
    void (*held)(const Call& call, ResponderPtr responder) = nullptr;
};
using ServerRoute = Route<RouteWork>;

// Every route of the server.
std::vector<ServerRoute> route_table(const ServerConfig& config);

// The front's routes: admission (route, access, limits) and dispatch to the
// worker pool.
HttpRoutes make_routes(ServerContext& ctx);

// ---- shared by the route files ----

HttpReply json_reply(std::string body, unsigned status = 200);
HttpReply error_reply(unsigned status, std::string_view text);
HttpReply refusal_reply(const Refusal& refusal);
inline HttpReply no_content() {
    return json_reply("{}", 200);
}

// The signed-in account of the request: 401 without a valid token.
Answer<Account> authenticate(ServerContext& ctx, const HttpRequest& req);
// 402 for an account without access to the server's library.
Answer<void> require_library(const Account& account);

// The body as a JSON object (400 otherwise).
Answer<JsonDoc> json_object(const HttpRequest& req);
// A text member of a parsed object (400 when missing or of another type).
Answer<std::string> text_member(const JsonValue& obj, std::string_view key);

// ISO 8601 UTC with milliseconds of a time in ms since 1970.
std::string iso_time(int64_t ms);

} // namespace cadenza::server
