#pragma once
// The bridge between the page and the core inside the webview.
//
// The page posts its calls as JSON text to the script message handler "cadenza"
// (see bridge.js); the dispatcher runs them. Replies (from the main thread or
// async workers) and events (from any thread, the audio thread above all) are
// turned into JSON on the calling thread and queued; one idle callback on the
// main loop drains the queue and hands the batch, as one JSON text, to a function
// of constant text that calls __cadenzaDeliver in the page for each item.
//
// Threads: on_message, page_committed and flush run on the main thread only, the
// only thread that touches WebKit. emit and the reply functions may run on any
// thread; they take `mutex_` just long enough to append to the queue. The set of
// event names the page listens to has its own mutex. Neither lock is held while a
// command runs or while WebKit is called.

#include "base/ports.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cadenza {

class WebBridge final : public EventSink {
  public:
    // The script injected at document start of every page load.
    static std::string bridge_script();

    void attach(CallFn call, WebKitWebView* view);

    void emit(std::string_view event, std::string payload_json) override;

    // A message posted by the page (main thread).
    void on_message(std::string_view text);
    // A new page replaced the old one: replies still in flight for the old page
    // are dropped, and the new page subscribes afresh (main thread).
    void page_committed();

  private:
    struct Pending {
        uint64_t generation; // 0: any page (events)
        std::string item;    // JSON array: ["e", name, payload] or ["r", id, ok, value]
    };
    void push(uint64_t generation, std::string item);
    void flush();
    void listen(const std::string& event);

    CallFn call_;
    WebKitWebView* view_ = nullptr;
    std::atomic<uint64_t> generation_{1};

    std::mutex mutex_;
    std::vector<Pending> queue_;
    bool flush_scheduled_ = false;

    std::mutex listen_mutex_;
    std::set<std::string, std::less<>> listened_;
};

} // namespace cadenza
