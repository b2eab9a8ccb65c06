#pragma once
// How far a scan has got, told to whoever waits for it: the MP3 files the walk has
// found so far and how many of them have their record ready (taken from the cache
// or read), at most once per interval.
//
// Threads: the counters are bumped from every thread of the scan (the walk's and
// the extraction's pool workers). A report is made by whichever thread finds it
// due and gets the meter's lock without waiting; the others go on, so no worker
// ever waits for the page. Reports therefore come one at a time, with counts
// that never go down.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace cadenza {

struct ScanProgress {
    std::size_t found = 0; // MP3 files found by the walk so far
    std::size_t read = 0;  // of those, records ready
};

// The scan progress event's name and payload ({"found": n, "read": n}).
inline constexpr const char* kEventScanProgress = "library://scan-progress";
std::string scan_progress_json(const ScanProgress& p);

struct ScanProgressReport {
    std::function<void(const ScanProgress&)> report;
    // Reports come no closer together than this, and the first one only this long
    // after the scan started: a scan quicker than that reports nothing.
    std::chrono::steady_clock::duration every = std::chrono::milliseconds(100);
    // The clock the interval is measured on (tests step their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

class ScanMeter {
  public:
    // A meter without a report function counts and never reports.
    explicit ScanMeter(const ScanProgressReport* report);
    void add_found(std::size_t n);
    void add_read(std::size_t n);
    // The last counts, once the reading is over, if anything was reported before
    // and the interval allows it (whatever the workers' timing, the last report
    // then usually says every file was read).
    void finish();

  private:
    void maybe_report();

    const ScanProgressReport* report_;
    std::atomic<std::size_t> found_{0};
    std::atomic<std::size_t> read_{0};
    std::mutex mutex_; // one report at a time; guards `last_` and `reported_`
    std::chrono::steady_clock::time_point last_;
    bool reported_ = false;
};

} // namespace cadenza
