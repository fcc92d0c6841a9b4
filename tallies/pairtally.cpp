// pairtally: prints the number of sessions on the subsystem's links, counting once the sessions
// of a link entry that repeats the one before it.
//
// usage: pairtally        (arguments are ignored)
//
// Prints one number without a line end: the sessions, or "0" when the query fails or its reply
// is malformed, nothing when the reply has no link section; a "0" more for each reply buffer the
// host would not take back. Exit status 0, or -1 when a reply buffer cannot be allocated.
#include "tallies/tally.h"

int main() {
    return run_tally(tally_figure::sessions);
}
