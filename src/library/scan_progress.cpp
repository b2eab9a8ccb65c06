/*
 * Adds up progress from several threads in two atomic counters and passes the totals to a
 * callback, spaced by a clock the caller supplies.
 */
#include "library/scan_progress.hpp"

#include "base/json.hpp"

namespace cadenza {

std::string scan_progress_json(const ScanProgress& p) {
    JsonOut out;
    out.begin_object().member("found", p.found).member("read", p.read).end_object();
    return out.take();
}

// Keeps the caller's pointer, so the report must outlive the meter; an empty function is stored as
// null, leaving one test for both cases.
ScanMeter::ScanMeter(const ScanProgressReport* report)
    : report_(report && report->report ? report : nullptr) {
    if (report_) last_ = report_->now();
}

void ScanMeter::add_found(std::size_t n) {
    found_.fetch_add(n, std::memory_order_relaxed);
    maybe_report();
}

void ScanMeter::add_read(std::size_t n) {
    read_.fetch_add(n, std::memory_order_relaxed);
    maybe_report();
}

void ScanMeter::maybe_report() {
    if (!report_) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto now = report_->now();
    if (now - last_ < report_->every) return;
    last_ = now;
    reported_ = true;
    // Read under the lock, so that one report never shows less than the one before.
    ScanProgress p{found_.load(std::memory_order_relaxed), read_.load(std::memory_order_relaxed)};
    report_->report(p);
}

void ScanMeter::finish() {
    if (!report_) return;
    std::lock_guard lock(mutex_);
    auto now = report_->now();
    // With 100 ms between reports, a last one at 250 ms silences a finish at 340 ms.
    if (!reported_ || now - last_ < report_->every) return;
    last_ = now;
    report_->report({found_.load(), read_.load()});
}

} // namespace cadenza
