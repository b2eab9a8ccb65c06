#include "platform/gtk/bridge.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <gio/gio.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace cadenza {

namespace {

constexpr std::string_view kBurstEvent = "test://burst";

// The page side of every delivery: `batch` is the JSON text of an array of
// ["e", event name, payload] and ["r", call id, ok, value], in queue order.
constexpr std::string_view kDeliverBody = "const d = window.__cadenzaDeliver;\n"
                                          "for (const m of JSON.parse(batch)) {\n"
                                          "  if (m[0] === 'e') d.event(m[1], m[2]);\n"
                                          "  else d.reply(m[1], m[2], m[3]);\n"
                                          "}\n";

std::string json_string(std::string_view text) {
    JsonOut out;
    out.value(text);
    return out.take();
}

// Test-only: with CADENZA_TEST_EVENT_BURST=<n>, the page's first subscription to
// "test://burst" makes a thread of its own emit n events of that name, each with
// {"seq": i, "count": n}. It lets the window tests and the benchmark send events
// from a thread other than the main one without a player. Unset: nothing happens.
size_t burst_count() {
    const char* v = std::getenv("CADENZA_TEST_EVENT_BURST");
    if (!v) return 0;
    size_t n = 0;
    std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

} // namespace

std::string WebBridge::bridge_script() {
    GBytes* bytes =
        g_resources_lookup_data("/com/cadenza/app/shell/bridge.js", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

void WebBridge::attach(CallFn call, WebKitWebView* view) {
    call_ = std::move(call);
    view_ = view;
}

void WebBridge::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(listen_mutex_);
        if (!listened_.contains(event)) return; // nobody on the page listens
    }
    std::string item = "[\"e\",";
    item += json_string(event);
    item += ',';
    item += payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
    item += ']';
    push(0, std::move(item));
}

void WebBridge::push(uint64_t generation, std::string item) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({generation, std::move(item)});
        if (!flush_scheduled_) flush_scheduled_ = schedule = true;
    }
    if (schedule)
        g_main_context_invoke(
            nullptr,
            [](gpointer self) -> gboolean {
                static_cast<WebBridge*>(self)->flush();
                return G_SOURCE_REMOVE;
            },
            this);
}

void WebBridge::flush() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        flush_scheduled_ = false;
    }
    if (!view_) return;
    uint64_t current = generation_.load();
    std::string items;
    for (auto& p : batch) {
        if (p.generation != 0 && p.generation != current) continue; // for a page that is gone
        items += items.empty() ? '[' : ',';
        items += p.item;
    }
    if (items.empty()) return;
    items += ']';
    // The batch travels as an argument of a function whose text never changes:
    // script text made afresh for every event would be compiled anew each time,
    // and the web process keeps something of every script it has run.
    GVariant* text;
    if (g_utf8_validate(items.data(), static_cast<gssize>(items.size()), nullptr)) {
        text = g_variant_new_string(items.c_str());
    } else {
        // A file name that is not UTF-8 got into a payload: deliver it with
        // replacement characters rather than lose the batch.
        text = g_variant_new_take_string(g_utf8_make_valid(items.data(), static_cast<gssize>(items.size())));
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", text);
    webkit_web_view_call_async_javascript_function(
        view_, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), g_variant_builder_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebBridge::page_committed() {
    generation_.fetch_add(1);
    std::lock_guard lock(listen_mutex_);
    listened_.clear();
}

void WebBridge::listen(const std::string& event) {
    bool added;
    {
        std::lock_guard lock(listen_mutex_);
        added = listened_.insert(event).second;
    }
    if (!added || event != kBurstEvent) return;
    size_t n = burst_count();
    if (n == 0) return;
    std::thread([this, n] {
        for (size_t i = 0; i < n; ++i) {
            JsonOut out;
            out.begin_object().member("seq", i).member("count", n).end_object();
            emit(kBurstEvent, out.take());
        }
    }).detach();
}

void WebBridge::on_message(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->IsObject()) {
        log::warn("ponte: messaggio della pagina non valido");
        return;
    }
    const JsonValue* kind = find_member(*doc, "kind");
    if (!kind || !kind->IsString()) return;

    if (as_view(*kind) == "listen") {
        const JsonValue* event = find_member(*doc, "event");
        if (event && event->IsString()) listen(std::string(as_view(*event)));
        return;
    }
    if (as_view(*kind) != "call") return;

    const JsonValue* id = find_member(*doc, "id");
    if (!id || !id->IsUint64()) {
        log::warn("ponte: chiamata senza identificativo");
        return;
    }
    uint64_t call_id = id->GetUint64();
    uint64_t generation = generation_.load();
    auto reply = [this, call_id, generation](CommandReply r) {
        std::string item = "[\"r\"," + std::to_string(call_id);
        item += r ? ",true," : ",false,";
        item += r ? *r : json_string(r.error());
        item += ']';
        push(generation, std::move(item));
    };

    const JsonValue* cmd = find_member(*doc, "cmd");
    if (!cmd || !cmd->IsString()) {
        reply(std::unexpected(std::string("richiesta non valida: manca il nome del comando")));
        return;
    }
    JsonDoc args;
    if (const JsonValue* a = find_member(*doc, "args")) args.CopyFrom(*a, args.GetAllocator());
    if (!call_) {
        reply(std::unexpected(std::string("applicazione non pronta")));
        return;
    }
    call_(as_view(*cmd), std::move(args), std::move(reply));
}

} // namespace cadenza
