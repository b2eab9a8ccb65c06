/*
 * Turns the server program's command-line words into a CommandLine or, at the first problem, an
 * Italian message for the user. Parsing takes three steps: the leading words choose the command
 * and the options it takes, one loop collects those options as text, and a switch on the command's
 * kind checks and converts them into fields. An option foreign to the command is therefore refused
 * before any value is examined. Nothing here opens files or acts on the command.
 */
#include "server/options.hpp"

#include "server/accounts.hpp"

#include <charconv>
#include <map>
#include <set>

namespace cadenza::server {

// Kept in step by hand with the option sets in parse_command_line: an option added in one place
// does not show up in the other. `user password` has no option for the password itself, which is
// announced as coming from standard input.
const char* const kUsage =
    "uso: cadenza-server serve --data DIR --listen HOST:PORT [--public-url URL] [--archive DIR]\n"
    "                          [--tls-cert F --tls-key F] [--code-ttl SECONDS] [--upload-cap BYTES]\n"
    "                          [--token-ttl-days N] [--idle-timeout SECONDS]\n"
    "     cadenza-server user add --data DIR --name NAME [--no-library-access] [--quota-bytes N]\n"
    "     cadenza-server user set --data DIR --name NAME [--library-access|--no-library-access]\n"
    "                          [--quota-bytes N] [--read-only|--read-write] [--grace-until YYYY-MM-DD]\n"
    "     cadenza-server user list --data DIR\n"
    "     cadenza-server user remove --data DIR --name NAME\n"
    "     cadenza-server user password --data DIR --name NAME   (la nuova password da standard input)\n"
    "     cadenza-server user tokens --data DIR --name NAME\n"
    "     cadenza-server user revoke --data DIR --name NAME (--token ID | --all)\n"
    "     cadenza-server release set --data DIR --version V --url U [--notes TEXT]\n";

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "30s" leaves `end` short of the text's end and gives nullopt. Empty text, a leading space or
// "+", and a value too large for T give nullopt too, as does "-1" for an unsigned T.
template <class T> std::optional<T> number(const std::string& text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// `args` starts at the command itself, without the program's name. The result holds either a
// filled CommandLine or the message, never a partly checked command: each failed check returns at
// once.
std::variant<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    std::size_t i = 0;
    // Takes the next word and moves on. Past the end it gives an empty string, which looks the
    // same as an empty argument, so callers that must tell them apart compare `i` with the size
    // first.
    auto word = [&]() -> std::string { return i < args.size() ? args[i++] : std::string(); };
    const auto first = word();
    std::set<std::string> flags;  // options without a value
    std::set<std::string> valued; // options with one
    if (first == "serve") {
        cl.kind = CommandLine::Kind::Serve;
        valued = {"--data",    "--listen",   "--public-url", "--archive",        "--tls-cert",
                  "--tls-key", "--code-ttl", "--upload-cap", "--token-ttl-days", "--idle-timeout"};
    } else if (first == "user" || first == "release") {
        // Only `user` and `release` have a second word; after `serve` the options begin at once,
        // so "serve list" fails later as an unknown option.
        const auto second = word();
        if (first == "user" && second == "add") {
            cl.kind = CommandLine::Kind::UserAdd;
            valued = {"--data", "--name", "--quota-bytes"};
            flags = {"--no-library-access"};
        } else if (first == "user" && second == "set") {
            cl.kind = CommandLine::Kind::UserSet;
            valued = {"--data", "--name", "--quota-bytes", "--grace-until"};
            flags = {"--library-access", "--no-library-access", "--read-only", "--read-write"};
        } else if (first == "user" && second == "list") {
            cl.kind = CommandLine::Kind::UserList;
            valued = {"--data"};
        } else if (first == "user" && (second == "remove" || second == "password" || second == "tokens")) {
            cl.kind = second == "remove"     ? CommandLine::Kind::UserRemove
                      : second == "password" ? CommandLine::Kind::UserPassword
                                             : CommandLine::Kind::UserTokens;
            valued = {"--data", "--name"};
        } else if (first == "user" && second == "revoke") {
            cl.kind = CommandLine::Kind::UserRevoke;
            valued = {"--data", "--name", "--token"};
            flags = {"--all"};
        } else if (first == "release" && second == "set") {
            cl.kind = CommandLine::Kind::ReleaseSet;
            valued = {"--data", "--version", "--url", "--notes"};
        } else {
            return "comando sconosciuto: " + first + (second.empty() ? "" : " " + second);
        }
    } else {
        return first.empty() ? std::string("manca il comando") : "comando sconosciuto: " + first;
    }

    // Reading an absent key with values[...] would insert it, empty, and a later count() would
    // take it for given. That is why optional entries are tested with count() before they are
    // read.
    std::map<std::string, std::string> values;
    std::set<std::string> given;
    while (i < args.size()) {
        const auto opt = word();
        if (flags.count(opt)) {
            given.insert(opt);
        } else if (valued.count(opt)) {
            // The value is whatever word follows, even one beginning with "--": in "--notes --all"
            // the notes are "--all". A repeated valued option is refused, while repeating a flag
            // changes nothing.
            if (i >= args.size()) return "manca il valore di " + opt;
            if (values.count(opt)) return "opzione ripetuta: " + opt;
            values[opt] = word();
        } else {
            return "opzione sconosciuta: " + opt;
        }
    }
    if (!values.count("--data")) return "manca --data DIR";
    cl.data = values["--data"];

    switch (cl.kind) {
    case CommandLine::Kind::Serve: {
        if (!values.count("--listen")) return "manca --listen HOST:PORT";
        const auto& listen = values["--listen"];
        // The last colon separates the port, since an IPv6 host has colons of its own:
        // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then taken off to
        // leave "::1".
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos || colon == 0) return "--listen vuole HOST:PORT: " + listen;
        cl.host = listen.substr(0, colon);
        if (cl.host.size() > 2 && cl.host.front() == '[' && cl.host.back() == ']')
            cl.host = cl.host.substr(1, cl.host.size() - 2);
        // Parsing as unsigned short also does the range check: 65536 does not fit and is refused,
        // as is the empty text after "host:".
        auto port = number<unsigned short>(listen.substr(colon + 1));
        if (!port) return "porta non valida: " + listen.substr(colon + 1);
        cl.port = *port;
        if (values.count("--public-url")) {
            cl.public_url = values["--public-url"];
            while (!cl.public_url.empty() && cl.public_url.back() == '/')
                cl.public_url.pop_back();
            if (!cl.public_url.starts_with("http://") && !cl.public_url.starts_with("https://"))
                return "--public-url vuole un indirizzo http:// o https://";
        }
        if (values.count("--archive")) cl.archive = values["--archive"];
        // Each count is 0 or 1 in a map, so they differ exactly when one of the pair is given
        // alone.
        if (values.count("--tls-cert") != values.count("--tls-key"))
            return "--tls-cert e --tls-key vanno dati insieme";
        if (values.count("--tls-cert")) {
            cl.tls_cert = values["--tls-cert"];
            cl.tls_key = values["--tls-key"];
        }
        if (values.count("--code-ttl")) {
            auto ttl = number<int64_t>(values["--code-ttl"]);
            if (!ttl || *ttl <= 0) return "--code-ttl vuole un numero di secondi";
            cl.code_ttl_secs = *ttl;
        }
        if (values.count("--upload-cap")) {
            auto cap = number<uint64_t>(values["--upload-cap"]);
            // Zero and anything above kMaxUploadCap are refused; the cap itself is allowed.
            if (!cap || *cap == 0 || *cap > kMaxUploadCap)
                return "--upload-cap vuole un numero di byte fino a 4 GiB";
            cl.upload_cap = *cap;
        }
        if (values.count("--token-ttl-days")) {
            auto days = number<int64_t>(values["--token-ttl-days"]);
            if (!days || *days <= 0 || *days > 100'000) return "--token-ttl-days vuole un numero di giorni";
            cl.token_ttl_days = *days;
        }
        if (values.count("--idle-timeout")) {
            auto idle = number<int64_t>(values["--idle-timeout"]);
            // The longest wait accepted is a full day, 86400 seconds inclusive.
            if (!idle || *idle <= 0 || *idle > 24 * 3600) return "--idle-timeout vuole un numero di secondi";
            cl.idle_timeout_secs = *idle;
        }
        break;
    }
    // Both commands share these checks, but `user add` can't reach the ones for --library-access,
    // --read-only, --read-write and --grace-until: the option loop has already refused them as
    // unknown.
    case CommandLine::Kind::UserAdd:
    case CommandLine::Kind::UserSet: {
        if (!values.count("--name")) return "manca --name NAME";
        cl.name = values["--name"];
        if (given.count("--library-access") && given.count("--no-library-access"))
            return "--library-access e --no-library-access si escludono";
        if (given.count("--read-only") && given.count("--read-write"))
            return "--read-only e --read-write si escludono";
        // With neither flag of a pair the field keeps its initial value from CommandLine.
        if (given.count("--library-access")) cl.library_access = true;
        if (given.count("--no-library-access")) cl.library_access = false;
        if (given.count("--read-only")) cl.read_only = true;
        if (given.count("--read-write")) cl.read_only = false;
        if (values.count("--quota-bytes")) {
            auto quota = number<int64_t>(values["--quota-bytes"]);
            // Unlike the durations and the upload cap, a quota of zero is accepted.
            if (!quota || *quota < 0) return "--quota-bytes vuole un numero di byte";
            cl.quota_bytes = *quota;
        }
        if (values.count("--grace-until")) {
            if (!is_valid_date(values["--grace-until"]))
                return "data non valida (AAAA-MM-GG): " + values["--grace-until"];
            cl.grace_until = values["--grace-until"];
        }
        break;
    }
    case CommandLine::Kind::UserList:
        break;
    case CommandLine::Kind::UserRemove:
    case CommandLine::Kind::UserPassword:
    case CommandLine::Kind::UserTokens:
    case CommandLine::Kind::UserRevoke:
        if (!values.count("--name")) return "manca --name NAME";
        cl.name = values["--name"];
        if (cl.kind == CommandLine::Kind::UserRevoke) {
            cl.all_tokens = given.count("--all") > 0;
            // Exactly one of the two must be given: the sides are equal when both are present
            // (true, true) or both absent (false, false), and either case is refused.
            if ((values.count("--token") > 0) == cl.all_tokens) return "serve --token ID oppure --all";
            if (values.count("--token")) {
                auto id = number<int64_t>(values["--token"]);
                if (!id || *id <= 0) return "--token vuole il numero di un accesso (vedi user tokens)";
                cl.token_id = *id;
            }
        }
        break;
    case CommandLine::Kind::ReleaseSet:
        if (!values.count("--version") || !values.count("--url")) return "servono --version e --url";
        cl.version = values["--version"];
        cl.url = values["--url"];
        cl.notes = values.count("--notes") ? values["--notes"] : std::string();
        break;
    }
    return cl;
}

} // namespace cadenza::server
