#pragma once
// The command line of cadenza-server: its subcommands and their options, read
// into one record. A usage error is a one-line text for standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cadenza::server {

// Uploads are streamed to disk, so their cap is no memory bound; this keeps it
// within what one track can sensibly be.
inline constexpr uint64_t kMaxUploadCap = uint64_t(4) << 30;

struct CommandLine {
    enum class Kind {
        Serve,
        UserAdd,
        UserSet,
        UserList,
        UserRemove,
        UserPassword,
        UserTokens,
        UserRevoke,
        ReleaseSet
    };
    Kind kind = Kind::Serve;
    std::filesystem::path data;

    // serve
    std::string host;
    unsigned short port = 0;
    std::string public_url;
    std::optional<std::filesystem::path> archive;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    int64_t code_ttl_secs = 600;
    std::optional<uint64_t> upload_cap;
    int64_t token_ttl_days = 180;
    int64_t idle_timeout_secs = 30;

    // user add / user set
    std::string name;
    std::optional<bool> library_access;
    std::optional<int64_t> quota_bytes;
    std::optional<bool> read_only;
    std::optional<std::string> grace_until;

    // user revoke: one token by its id, or all of them
    std::optional<int64_t> token_id;
    bool all_tokens = false;

    // release set
    std::string version;
    std::string url;
    std::string notes;
};

// `args` without the program name.
std::variant<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

extern const char* const kUsage;

} // namespace cadenza::server
