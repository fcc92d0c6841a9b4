// The checks: what quorvex(7) promises and what the tools rely on, each run in a process of its
// own that loads the implementation itself. A check needs no particular state of the subsystem;
// where it needs one that is not there (an answering display verb, a steady state) it is skipped
// and says why. Each check lives in the file of its kind; this one holds their table.
#include "conform/conform.h"

namespace {

conform_progress *process_progress = nullptr;

constexpr conform_check CHECKS[] = {
    {"exports", check_exports},
    {"status-records", check_status_records},
    {"services-records", check_services_records},
    {"display-records", check_display_records},
    {"handshake", check_handshake},
    {"low-addresses", check_low_addresses},
    {"guard-pages", check_guard_pages},
    {"descriptors", check_descriptors},
    {"signals", check_signals},
    {"timers", check_timers},
    {"surroundings", check_surroundings},
    {"standard-streams", check_standard_streams},
    {"threads", check_threads},
    {"timing", check_timing},
};

} // namespace

// The first failure gives the reason and replaces an earlier skip. That one and the later ones all
// go into notes, so a check can go on after a fault and report several.
void conform_verdict::fail(std::string why) {
    if (result != kind::not_ok) {
        result = kind::not_ok;
        reason = why;
    }
    // why is moved only here, after the copy into reason above; the other order would leave reason
    // empty.
    notes.push_back(std::move(why));
}

// Takes effect only on a verdict that is still ok, so a check that failed for one verb and then
// cannot test the next stays failed. The first skip reason stands, and none goes into notes.
void conform_verdict::skip(std::string why) {
    if (result == kind::ok) {
        result = kind::skip;
        reason = std::move(why);
    }
}

const subsys::implementation &conform_session::load() {
    if (!loaded_) {
        loaded_ = true;
        implementation_ = subsys::load(libdir_);
        watched_ = conform_watch(implementation_.found, process_progress);
    }
    return implementation_;
}

const subsys::entries &conform_session::entries() {
    load();
    return watched_;
}

void conform_set_progress(conform_progress *progress) {
    process_progress = progress;
}

// The span refers to the table in static storage, so it stays valid for the life of the program.
std::span<const conform_check> conform_checks() {
    return CHECKS;
}
