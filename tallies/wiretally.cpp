// wiretally: prints the number of links the subsystem reports.
//
// usage: wiretally        (arguments are ignored)
//
// Prints one number without a line end: the links, or "0" when the query fails or its reply
// is malformed, nothing when the reply has no link section; a "0" more for each reply buffer the
// host would not take back. Exit status 0, or -1 when a reply buffer cannot be allocated.
#include "tallies/tally.h"

int main() {
    return run_tally(tally_figure::links);
}
