// loggrab [START_MC | CLEAR_MC | anything else]
//
// Operates the subsystem's message console: makes sure it runs (START_MC), deletes its text
// (CLEAR_MC), or copies its lines into $QVPATH/MSGLOG.TXT (anything else, or no argument).
// The console is the top-level window whose text begins with the first line of
// $QVPATH/MSGCON.TXT; when it is not there, MSGVIEW.EXE is started once and the window is
// searched for six times, one second apart. Reports through the exit code alone and, when the
// desktop cannot be reached, through beeps. Clears and dumps of one console take turns; a dump
// writes a new file and renames it over the log, reads for at most five request timeouts, and
// SIGTERM, SIGINT or SIGHUP during either ends the run once the console is shown and restored
// and the new file removed.
//
// The steps are here; finding and reading the console is in console.cpp, the log file in
// logfile.cpp, the paths of the log and the title file in qvpath.cpp.
#include "consolecapture/console.h"
#include "consolecapture/exit_codes.h"
#include "consolecapture/logfile.h"
#include "consolecapture/qvpath.h"
#include "consolecapture/stream.h"
#include "consolecapture/window.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <csignal>
#include <cstdint>
#include <strings.h>

constexpr const char *MSGCON_TXT = "/MSGCON.TXT";
constexpr uint32_t BEEP_MS = 500;
constexpr uint32_t WHOLE_TEXT = 0xFFFFFFFF; // a cursor past the end stops at the end

constexpr uint32_t BEEPS_NO_REGISTRATION[] = {500, 500, 500, 4000};
constexpr uint32_t BEEPS_NO_QUEUE[] = {500, 500, 4000, 500};

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The stop signal caught, 0 while none has come; looked at between two requests to the console.
static volatile sig_atomic_t SIGNALLED = 0;

static void on_signal(int SIGNAL) {
    SIGNALLED = SIGNAL;
}

// A signal the caller has ignored (nohup, a job in the background) stays ignored.
static void catch_signals() {
    struct sigaction ACTION {};
    ACTION.sa_handler = on_signal;
    ACTION.sa_flags = SA_RESTART;
    sigemptyset(&ACTION.sa_mask);
    for (int SIGNAL : STOP_SIGNALS) {
        struct sigaction BEFORE {};
        if (sigaction(SIGNAL, nullptr, &BEFORE) == 0 && BEFORE.sa_handler != SIG_IGN)
            sigaction(SIGNAL, &ACTION, nullptr);
    }
}

// Once everything is cleaned up, a caught signal ends the run as its default action would have.
static void end_by_signal() {
    if (SIGNALLED == 0)
        return;
    signal(SIGNALLED, SIG_DFL);
    raise(SIGNALLED);
}

static void beep_pattern(const uint32_t (&FREQUENCIES)[4]) {
    for (uint32_t frequency : FREQUENCIES)
        host::beep(frequency, BEEP_MS);
}

// The console title from the first line of the title file; false when there is none, since an
// empty title would take the first window on the desktop for the console.
static bool read_title(char *BUFFER) {
    char msgtxt[PATH_SIZE];
    if (build_path(msgtxt, MSGCON_TXT) != 0 || !mpx_file_open_in(msgtxt))
        return false;
    int32_t read = mpx_file_read(BUFFER);
    mpx_file_close_in();
    if (read != 0)
        return false;
    dk_nospace(BUFFER);
    dk_nocrlf(BUFFER);
    return BUFFER[0] != 0;
}

// Writes the editor's lines from the second one on into a new file that then replaces the log.
// Once it is open, every line is fetched even after a write failed, so that the console sees the
// same requests whatever becomes of the log; only a line that is no longer there, the end of the
// reading time, or a signal ends the dump early. What was written replaces the log unless a
// signal ended the dump.
static int32_t dump(desktop::window HANDLE_MC, editor_reader *READER, char *PUBLIC_BUFFER) {
    desktop::send_request(HANDLE_MC, desktop::request_minimize);
    desktop::send_request(HANDLE_MC, desktop::request_hide);
    // An editor without lines by now fails the dump, and its empty log still replaces the log.
    int32_t RC = start_walk(READER, PUBLIC_BUFFER);
    log_file LOG;
    if (open_log(&LOG) == 0) {
        char LINE[PUBLIC_BUFFER_SIZE];
        while (lines_left(READER) && SIGNALLED == 0) {
            int32_t READ = read_next_line(READER, LINE);
            if (READ != RC_DONE) {
                RC = READ;
                break;
            }
            if (!header_line(READER) && mpx_file_write(LINE) < 0)
                RC = RC_DUMP_FAILED;
        }
        if (SIGNALLED != 0)
            remove_log(&LOG);
        else if (replace_log(&LOG) != 0)
            RC = RC_DUMP_FAILED;
    } else {
        RC = RC_DUMP_FAILED;
    }
    desktop::send_request(HANDLE_MC, desktop::request_show);
    desktop::send_request(HANDLE_MC, desktop::request_restore);
    return RC;
}

// Everything between setting up the message queue and ending it: the result of the run.
static int32_t capture(const char *MODE) {
    char BUFFER[PATH_SIZE];
    if (!read_title(BUFFER))
        return RC_NO_TITLE;
    desktop::window HANDLE_MC;
    int32_t RC = find_console(BUFFER, &HANDLE_MC);
    if (RC != RC_DONE || strcasecmp(MODE, "START_MC") == 0)
        return RC;

    desktop::window HANDLE_MC_MLE;
    RC = find_editor(HANDLE_MC, &HANDLE_MC_MLE);
    if (RC != RC_DONE)
        return RC;
    // One clear or dump at a time on a console, since they share the editor's selection. The
    // lock is held until the run ends, when the kernel lets go of it.
    catch_signals();
    if (desktop::lock_window(HANDLE_MC) < 0)
        return RC_CONSOLE_BUSY;
    if (strcasecmp(MODE, "CLEAR_MC") == 0) {
        desktop::send_request(HANDLE_MC_MLE, desktop::request_editor_set_selection, 0, WHOLE_TEXT);
        if (SIGNALLED == 0)
            desktop::send_request(HANDLE_MC_MLE, desktop::request_editor_clear_selection);
        return RC_DONE;
    }
    editor_reader READER;
    RC = begin_reading(&READER, HANDLE_MC_MLE);
    if (RC != RC_DONE)
        return RC;
    char *PUBLIC_BUFFER = nullptr;
    RC = share_block(HANDLE_MC, &PUBLIC_BUFFER);
    if (RC != RC_DONE)
        return RC;
    return dump(HANDLE_MC, &READER, PUBLIC_BUFFER);
}

int main(int argc, char **argv) {
    // As in every program: descriptors 0 to 2 are filled before anything opens a file.
    host::text_stdout();
    uint32_t REGISTRATION = desktop::register_thread();
    if (REGISTRATION == 0) {
        beep_pattern(BEEPS_NO_REGISTRATION);
        return RC_NO_REGISTRATION;
    }
    uint32_t QUEUE = desktop::create_queue(REGISTRATION);
    if (QUEUE == 0) {
        beep_pattern(BEEPS_NO_QUEUE);
        desktop::end_registration(REGISTRATION);
        return RC_NO_QUEUE;
    }
    int32_t RC = capture(argc > 1 ? argv[1] : "");
    desktop::destroy_queue(QUEUE);
    desktop::end_registration(REGISTRATION);
    end_by_signal();
    return RC;
}
