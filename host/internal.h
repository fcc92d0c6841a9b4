// Insides of the host services, shared between their source files; nothing outside host/ includes
// this header.
#pragma once

namespace host::detail {

// Reads the test settings once per process. Every public entry calls it first, so that a bad
// QVHOST_FAULTS is reported at the first host call, whichever it is.
void settings_load();

bool virtual_clock();

// Sleeps for ms milliseconds of real time, resuming after signals.
void sleep_real(unsigned ms);

} // namespace host::detail
