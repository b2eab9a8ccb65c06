/*
 * Speaks JSON with another program, one object per line: serve reads the requests, handle_line
 * starts the commands, and replies, events and picker requests go out through write_line. A picker
 * blocks its thread until a pickReply line arrives through the same serve loop, so a command that
 * opens one has to run on another thread. Separate mutexes guard the output, the open pickers and
 * the count of running commands. When input ends, serve releases the waiting pickers and returns
 * once the running commands have replied.
 */
#include "platform/headless/bridge.hpp"

#include "base/json.hpp"

#include <string>

namespace cadenza {

namespace fs = std::filesystem;

HeadlessBridge::HeadlessBridge(std::FILE* out) : out_(out) {}

void HeadlessBridge::write_line(std::string_view line) {
    write_line({line});
}

// One lock covers the whole line, so lines from different threads never mix; the flush lets the
// reader at the other end see it at once.
void HeadlessBridge::write_line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(out_mutex_);
    for (auto piece : pieces)
        std::fwrite(piece.data(), 1, piece.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void HeadlessBridge::emit(std::string_view event, std::string payload_json) {
    std::string line = "{\"event\":";
    JsonOut name;
    name.value(event);
    line += name.take();
    line += ",\"payload\":";
    // The payload goes in as it is, so it must already be JSON text without line breaks.
    line += payload_json;
    line += '}';
    write_line(line);
}

std::vector<fs::path> HeadlessBridge::request_pick(std::string_view kind,
                                                   const std::vector<FileFilter>& filters) {
    std::unique_lock lock(pick_mutex_);
    if (input_closed_) return {};
    uint64_t id = ++next_pick_;
    // Registered before the line goes out: the reply may arrive before the lock is taken again,
    // and handle_line refuses an id it cannot find.
    picks_[id] = std::nullopt;

    JsonOut out;
    out.begin_object().key("pick").begin_object();
    out.member("id", id).member("kind", kind);
    out.key("filters").begin_array();
    for (const auto& f : filters) {
        out.begin_object().member("name", f.name).key("extensions").begin_array();
        for (const auto& e : f.extensions)
            out.value(e);
        out.end_array().end_object();
    }
    out.end_array().end_object().end_object();
    lock.unlock();
    write_line(out.take());
    lock.lock();

    // An answer that came wins over closed input; without one the picker yields no paths, as if
    // cancelled.
    pick_cv_.wait(lock, [&] { return picks_[id].has_value() || input_closed_; });
    auto paths = picks_[id].value_or(std::vector<fs::path>{});
    picks_.erase(id);
    return paths;
}

std::optional<fs::path> HeadlessBridge::pick_folder() {
    auto paths = request_pick("folder", {});
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::optional<fs::path> HeadlessBridge::pick_file(const std::vector<FileFilter>& filters) {
    auto paths = request_pick("file", filters);
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::vector<fs::path> HeadlessBridge::pick_files(const std::vector<FileFilter>& filters) {
    return request_pick("files", filters);
}

namespace {
std::string error_line(std::string_view message) {
    JsonOut out;
    out.begin_object().member("error", message).end_object();
    return out.take();
}
} // namespace

void HeadlessBridge::handle_line(const CallFn& call, std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto doc = parse_json(line);
    if (!doc) {
        write_line(error_line("richiesta non valida: " + doc.error().display()));
        return;
    }
    if (!doc->IsObject()) {
        write_line(error_line("richiesta non valida: atteso un oggetto JSON"));
        return;
    }

    if (const JsonValue* pick = find_member(*doc, "pickReply")) {
        const JsonValue* paths = find_member(*doc, "paths");
        bool ok = pick->IsUint64() && paths && paths->IsArray();
        if (ok)
            for (const auto& p : paths->GetArray())
                ok = ok && p.IsString();
        if (!ok) {
            write_line(
                error_line("risposta di scelta non valida: attesi pickReply numerico e paths come elenco"));
            return;
        }
        std::vector<fs::path> chosen;
        for (const auto& p : paths->GetArray())
            chosen.emplace_back(std::string(as_view(p)));
        std::lock_guard lock(pick_mutex_);
        auto it = picks_.find(pick->GetUint64());
        // An entry that already holds paths has been answered but not yet collected: a second
        // reply must not replace it.
        if (it == picks_.end() || it->second) {
            write_line(error_line("risposta a una scelta sconosciuta: " + std::to_string(pick->GetUint64())));
            return;
        }
        it->second = std::move(chosen);
        pick_cv_.notify_all();
        return;
    }

    const JsonValue* id = find_member(*doc, "id");
    const JsonValue* cmd = find_member(*doc, "cmd");
    if (!id || !(id->IsNumber() || id->IsString()) || !cmd || !cmd->IsString()) {
        write_line(error_line("richiesta non valida: attesi \"id\" (numero o testo) e \"cmd\" (testo)"));
        return;
    }

    // A deep copy, because doc ends with this call while the command may still be running.
    JsonDoc args;
    if (const JsonValue* a = find_member(*doc, "args")) args.CopyFrom(*a, args.GetAllocator());
    // Kept as JSON text so that the reply repeats it in kind: 7 stays a number and "7" keeps its
    // quotes.
    std::string id_text = to_json_text(*id);
    {
        // Counted before the call, since the reply may come before call returns.
        std::lock_guard lock(flight_mutex_);
        ++in_flight_;
    }
    call(as_view(*cmd), std::move(args), [this, id_text](CommandReply reply) {
        if (reply) {
            write_line({"{\"id\":", id_text, ",\"ok\":", *reply, "}"});
        } else {
            JsonOut text;
            text.value(reply.error());
            write_line({"{\"id\":", id_text, ",\"error\":", text.take(), "}"});
        }
        // Counted down after the reply is written, so serve cannot return with a line still
        // unsent.
        std::lock_guard lock(flight_mutex_);
        if (--in_flight_ == 0) flight_cv_.notify_all();
    });
}

void HeadlessBridge::serve(const CallFn& call, std::istream& in) {
    std::string line;
    while (std::getline(in, line))
        handle_line(call, line);
    {
        // No more pick replies can come: cancel the open pickers.
        std::lock_guard lock(pick_mutex_);
        input_closed_ = true;
        pick_cv_.notify_all();
    }
    // The reply callbacks hold this, so the bridge must outlive the last of them.
    std::unique_lock lock(flight_mutex_);
    flight_cv_.wait(lock, [&] { return in_flight_ == 0; });
}

} // namespace cadenza
