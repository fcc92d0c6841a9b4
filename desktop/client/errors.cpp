// The reasons behind the desktop's failure codes, for the messages of the programs that call it.
#include "desktop/desktop.h"

#include <cstring>

namespace desktop {
namespace {

struct reason {
    int code;
    const char *text;
};

constexpr reason reasons[] = {
    {error_no_desktop, "no desktop runs, or this thread is not registered"},
    {error_refused, "the desktop or the window's process refused the call"},
    {error_no_window, "no such window"},
    {error_process_gone, "the window's process ended or did not reply in time"},
    {error_no_queue, "this thread has no message queue"},
    {error_interrupted, "a signal arrived while waiting"},
    {error_fault, "QVHOST_FAULTS made the call fail"},
    {error_timed_out, "the window's lock stayed taken for the whole request timeout"},
};

} // namespace

const char *error_text(int code) {
    for (const reason &r : reasons)
        if (r.code == code)
            return r.text;
    if (code < 0 && code > error_base)
        return std::strerror(-code);
    return code == 0 ? "success" : "an unknown desktop failure";
}

} // namespace desktop
