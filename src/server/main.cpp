// cadenza-server: the account music server for a household. `serve` answers the
// player's requests; `user` and `release` administer the data folder.
//
// Threads: `serve` runs every connection on the main thread (the I/O context)
// and the requests' work on a pool of workers; a signal stops both.

#include "base/log.hpp"
#include "server/accounts.hpp"
#include "server/data/releases.hpp"
#include "server/music.hpp"
#include "server/options.hpp"
#include "server/routes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

using namespace cadenza;
using namespace cadenza::server;

namespace {

// Answers the exit status 1, so that callers can print and return in one statement.
int fail_with(const std::string& text) {
    std::fprintf(stderr, "cadenza-server: %s\n", text.c_str());
    return 1;
}

// The first line of standard input, without echo when it is a terminal.
std::string read_password() {
    // Piped input gets no prompt and no terminal calls. The prompt goes to standard error, which
    // leaves standard output to the command's results.
    const bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::fputs("Password: ", stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Only the echo goes off; line editing still works while typing. The saved settings are
        // put back after the read, or the shell would stay silent.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    // getline drops the "\n" only, so a line ending in "\r\n" would leave a "\r" in the password.
    // Input that ends at once gives an empty text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter key was not echoed either: this ends the prompt's line.
        std::fputs("\n", stderr);
    }
    return line;
}

// Every connection costs a descriptor: take all the system allows this process.
void raise_descriptor_limit() {
    rlimit limit{};
    // Only the soft limit moves, up to the hard one, which needs no privilege. On failure the
    // server runs with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// DATA/serve.lock, held (flock) while serving, so that two servers never share
// one data folder. Answers the open descriptor, or -1 when another holds it.
int lock_data_folder(const std::filesystem::path& data, std::string& error) {
    std::error_code ec;
    // Its error is not looked at: if the folder is not there, the open below fails and reports it.
    std::filesystem::create_directories(data, ec);
    const auto path = data / "serve.lock";
    // O_CLOEXEC keeps the descriptor out of any program this process starts; an inherited copy
    // would hold the lock after the server has ended.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "impossibile aprire " + path.string();
        return -1;
    }
    // LOCK_NB answers at once instead of waiting for the other server. The lock belongs to the
    // open descriptor, not to the file's existence, so a serve.lock left by a crash does not block
    // the next start.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        error = "la cartella dei dati è già in uso da un altro cadenza-server";
        return -1;
    }
    return fd;
}

// Takes the lock before it opens the store, binds before it announces the address, and returns
// only after a signal has stopped the I/O and the workers have finished.
int serve(const CommandLine& cl) {
    std::string lock_error;
    const int lock = lock_data_folder(cl.data, lock_error);
    if (lock < 0) return fail_with(lock_error);
    raise_descriptor_limit();
    auto store = open_store(cl.data);
    if (!store) return fail_with(store.error().display());
    if (cl.archive && !std::filesystem::is_directory(*cl.archive))
        return fail_with("la cartella dell'archivio non esiste: " + cl.archive->string());
    // Needs the lock taken above: without it, the temporary files of another running server could
    // be among those removed.
    remove_leftovers(**store);

    // The hint 1 says that a single thread runs this context: the main one, in io.run() below.
    boost::asio::io_context io(1);
    boost::asio::thread_pool workers(4);
    auto relay = make_relay(io);
    ServerContext ctx{**store, *relay, workers, {}, {}, {}};
    ctx.config.archive = cl.archive;
    ctx.config.code_ttl_secs = cl.code_ttl_secs;
    ctx.config.token_ttl_days = cl.token_ttl_days;
    // Without the option, the configuration's own default stays.
    if (cl.upload_cap) ctx.config.upload_cap = static_cast<std::size_t>(*cl.upload_cap);
    ctx.config.upload_dir = temp_dir(**store);

    std::optional<TlsFiles> tls;
    if (cl.tls_cert) tls = TlsFiles{*cl.tls_cert, *cl.tls_key};
    HttpSettings settings;
    settings.idle_timeout = std::chrono::seconds(cl.idle_timeout_secs);
    auto bound = listen_http(io, cl.host, cl.port, tls, make_routes(ctx), settings);
    if (auto* error = std::get_if<std::string>(&bound)) return fail_with(*error);
    auto& listening = std::get<Bound>(bound);
    // An IPv6 address needs brackets, or its colons would run into the port: "::1" with port 8080
    // becomes "[::1]:8080".
    const std::string host = cl.host.find(':') != std::string::npos ? "[" + cl.host + "]" : cl.host;
    const std::string address =
        std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(listening.port);
    // Known only now, because the port comes from the bound socket. The routes already exist, but
    // no request is handled before io.run(), so none meets an empty public_url.
    ctx.config.public_url = cl.public_url.empty() ? address : cl.public_url;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer grace(io);
    // The handler runs on the main thread, inside io.run(), so the locals it refers to are still
    // alive. It is armed once: a second signal during the grace period is caught by the set and
    // changes nothing.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop_listening(*listening.listener);
        // Held heartbeats are answered; their replies get a moment to leave.
        release_all(*relay);
        grace.expires_after(std::chrono::milliseconds(500));
        grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
    });

    std::printf("listening on %s\n", address.c_str());
    // Standard output is buffered when it is not a terminal; a program waiting for this line would
    // not see it until much later.
    std::fflush(stdout);
    io.run();
    // Requests already handed to the workers finish first. The lock goes last, so no other server
    // can enter the folder while they may still write to it.
    workers.join();
    close(lock);
    return 0;
}

// Runs one administration command and ends. It does not take serve.lock, so a running server does
// not keep it out.
int admin(const CommandLine& cl) {
    auto store = open_store(cl.data);
    if (!store) return fail_with(store.error().display());
    switch (cl.kind) {
    case CommandLine::Kind::UserAdd: {
        NewAccount account;
        account.name = cl.name;
        account.password = read_password();
        // Options that were not given leave NewAccount's defaults in place.
        if (cl.library_access) account.library_access = *cl.library_access;
        if (cl.quota_bytes) account.quota_bytes = *cl.quota_bytes;
        if (auto st = add_user(**store, account); !st) return fail_with(st.error().display());
        return 0;
    }
    case CommandLine::Kind::UserSet: {
        AccountChanges changes{cl.library_access, cl.quota_bytes, cl.read_only, cl.grace_until};
        if (auto st = set_user(**store, cl.name, changes); !st) return fail_with(st.error().display());
        return 0;
    }
    case CommandLine::Kind::UserList: {
        auto users = list_users(**store);
        if (!users) return fail_with(users.error().display());
        for (const auto& u : *users) {
            // One account a line, fields separated by tabs, "-" for no grace date. The cast makes
            // the number fit %lld on every platform.
            std::printf("%s\taccesso libreria: %s\tquota: %lld\tsola lettura: %s\tproroga: %s\n",
                        u.name.c_str(), u.library_access ? "sì" : "no", static_cast<long long>(u.quota_bytes),
                        u.read_only ? "sì" : "no", u.grace_until ? u.grace_until->c_str() : "-");
        }
        return 0;
    }
    case CommandLine::Kind::UserRemove:
        if (auto st = remove_user(**store, cl.name); !st) return fail_with(st.error().display());
        return 0;
    case CommandLine::Kind::UserPassword:
        // The password is read before the call, so a wrong name shows only after it has been
        // typed.
        if (auto st = change_password(**store, cl.name, read_password()); !st)
            return fail_with(st.error().display());
        return 0;
    case CommandLine::Kind::UserTokens: {
        auto account = find_user(**store, cl.name);
        if (!account) return fail_with(account.error().display());
        auto tokens = tokens_of(**store, account->id);
        if (!tokens) return fail_with(tokens.error().display());
        // The first column is the id that UserRevoke takes to remove a single token.
        for (const auto& t : *tokens) {
            std::printf("%lld\t%s\tcreato: %s\tultimo uso: %s\n", static_cast<long long>(t.id),
                        t.label.empty() ? "-" : t.label.c_str(), iso_time(t.created).c_str(),
                        iso_time(t.last_used).c_str());
        }
        return 0;
    }
    case CommandLine::Kind::UserRevoke: {
        auto account = find_user(**store, cl.name);
        if (!account) return fail_with(account.error().display());
        if (cl.all_tokens) {
            // The count is not examined: an account without tokens is a success too.
            auto count = delete_tokens(**store, account->id);
            if (!count) return fail_with(count.error().display());
            return 0;
        }
        // Two failures are told apart: the store's error, and a false answer, which means that no
        // token was removed.
        auto gone = delete_token(**store, account->id, *cl.token_id);
        if (!gone) return fail_with(gone.error().display());
        if (!*gone) return fail_with("accesso sconosciuto: " + std::to_string(*cl.token_id));
        return 0;
    }
    case CommandLine::Kind::ReleaseSet: {
        if (auto st = publish_release(**store, Release{"cadenza", cl.version, cl.url, cl.notes}); !st)
            return fail_with(st.error().display());
        return 0;
    }
    // main() sends this kind to serve(); the case completes the switch.
    case CommandLine::Kind::Serve:
        break;
    }
    return 0;
}

} // namespace

// Exit status 2 means a command line that could not be read, shown with the usage text; 1 a
// command that failed; 0 success. The crypto library and the log are set up before either branch,
// as both may need them.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parse_command_line(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "cadenza-server: %s\n%s", error->c_str(), kUsage);
        return 2;
    }
    const auto& cl = std::get<CommandLine>(parsed);
    init_crypto();
    log::init_from_env();
    return cl.kind == CommandLine::Kind::Serve ? serve(cl) : admin(cl);
}
