// loggrab [START_MC | CLEAR_MC | anything else]
//
// Operates the subsystem's message console: makes sure it runs (START_MC), deletes its text
// (CLEAR_MC), or copies its lines into $QVPATH/MSGLOG.TXT (anything else, or no argument).
// The console is the top-level window whose text begins with the first line of
// $QVPATH/MSGCON.TXT; when it is not there, MSGVIEW.EXE is started once and the window is
// searched for six times, one second apart. Reports through the exit code alone and, when the
// desktop cannot be reached, through beeps. Clears and dumps of one console take turns; a dump
// writes a new file and renames it over the log, and SIGTERM, SIGINT or SIGHUP during either
// ends the run once the console is shown and restored and the new file removed.
#include "consolecapture/stream.h"
#include "consolecapture/window.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/types.h>

constexpr const char *MSGVIEW_EXE = "MSGVIEW.EXE";
constexpr const char *MSGCON_TXT = "/MSGCON.TXT";
constexpr const char *MSGLOG_TXT = "/MSGLOG.TXT";
// The new log until it replaces the old one; the Xs become a name no file has yet.
constexpr const char *MSGLOG_NEW = "/MSGLOG.TXT.XXXXXX";
constexpr size_t PATH_SIZE = 1025;
constexpr size_t NEW_PATH_SIZE = PATH_SIZE + 7; // room for MSGLOG_NEW wherever MSGLOG_TXT fits
constexpr uint32_t PUBLIC_BUFFER_SIZE = 8192;
constexpr int32_t LAST_SEARCH = 5; // FLAG beyond this once the sixth search has failed
constexpr uint32_t SEARCH_WAIT_MS = 1000;
constexpr uint32_t BEEP_MS = 500;
constexpr uint32_t WHOLE_TEXT = 0xFFFFFFFF; // a cursor past the end stops at the end

constexpr uint32_t BEEPS_NO_REGISTRATION[] = {500, 500, 500, 4000};
constexpr uint32_t BEEPS_NO_QUEUE[] = {500, 500, 4000, 500};

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

constexpr int32_t RC_DONE = 0;
constexpr int32_t RC_NO_REGISTRATION = -1;
constexpr int32_t RC_NO_QUEUE = -2;
constexpr int32_t RC_NO_CONSOLE = -3;
constexpr int32_t RC_NO_EDITOR = -4;
constexpr int32_t RC_NO_LINES = -5;
constexpr int32_t RC_NO_BLOCK = -6;
constexpr int32_t RC_NO_OWNER = -7;
constexpr int32_t RC_NOT_GIVEN = -8;
constexpr int32_t RC_LOG_FAILED = -9;
constexpr int32_t RC_NO_TITLE = -10;
constexpr int32_t RC_CONSOLE_BUSY = -11;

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

// QVPATH with FILE_NAME appended; false when QVPATH is not set or the path does not fit.
static bool build_path(char *PATH, const char *FILE_NAME, size_t SIZE = PATH_SIZE) {
    const char *QVPATH = getenv("QVPATH");
    if (!QVPATH || strlen(QVPATH) + strlen(FILE_NAME) >= SIZE)
        return false;
    strcpy(PATH, QVPATH);
    strcat(PATH, FILE_NAME);
    return true;
}

// The console title from the first line of the title file; false when there is none, since an
// empty title would take the first window on the desktop for the console.
static bool read_title(char *BUFFER) {
    char msgtxt[PATH_SIZE];
    if (!build_path(msgtxt, MSGCON_TXT) || !mpx_file_open_in(msgtxt))
        return false;
    int32_t read = mpx_file_read(BUFFER);
    mpx_file_close_in();
    if (read != 0)
        return false;
    dk_nospace(BUFFER);
    dk_nocrlf(BUFFER);
    return BUFFER[0] != 0;
}

static void start_console() {
    desktop::start_request PROG1_DETAILS;
    PROG1_DETAILS.program = MSGVIEW_EXE;
    PROG1_DETAILS.start_directory = ".";
    // A console that does not start shows as a window that never appears.
    desktop::start_program(PROG1_DETAILS, ".");
}

static int32_t find_console(desktop::window *HANDLE_MC, const char *BUFFER) {
    int32_t FLAG = 0;
    *HANDLE_MC = desktop::desktop_window;
    while (dk_window_from_title(HANDLE_MC, BUFFER) != 0) {
        if (FLAG == 0)
            start_console();
        ++FLAG;
        host::pause(SEARCH_WAIT_MS);
        if (FLAG > LAST_SEARCH)
            return RC_NO_CONSOLE;
        *HANDLE_MC = desktop::desktop_window;
    }
    return RC_DONE;
}

// Writes the editor's lines from the second one on into a new file that then replaces the log.
// Once it is open, every line is fetched even after a write failed, so that the console sees the
// same requests whatever becomes of the log; only a line that is no longer there, or a signal,
// ends the dump early. What was written replaces the log unless a signal ended the dump.
static int32_t dump(desktop::window HANDLE_MC, desktop::window HANDLE_MC_MLE, char *PUBLIC_BUFFER) {
    desktop::send_request(HANDLE_MC, desktop::request_minimize);
    desktop::send_request(HANDLE_MC, desktop::request_hide);
    int32_t R1 = dk_mle_query_lines(HANDLE_MC_MLE);
    // The editor had lines a moment ago: none now means that the console ended, lost its text or
    // stopped answering, and an empty log would be no dump of it.
    int32_t RC = R1 == 0 ? RC_LOG_FAILED : RC_DONE;
    char msglog[PATH_SIZE];
    char msgnew[NEW_PATH_SIZE];
    if (build_path(msglog, MSGLOG_TXT) && build_path(msgnew, MSGLOG_NEW, NEW_PATH_SIZE) &&
        mpx_file_open_out_new(msgnew)) {
        uint32_t INSERTION_POINT = 0;
        for (int32_t R = 0; R < R1 && SIGNALLED == 0; ++R) {
            uint32_t LINE_START = INSERTION_POINT;
            dk_mle_read_line_next(HANDLE_MC_MLE, PUBLIC_BUFFER, &INSERTION_POINT);
            // A counted line spans at least one position. None means that the console ended or
            // lost its text during the dump, and every line from here on would be made up.
            if (INSERTION_POINT == LINE_START) {
                RC = RC_LOG_FAILED;
                break;
            }
            if (R != 0 && mpx_file_write(PUBLIC_BUFFER) < 0)
                RC = RC_LOG_FAILED;
        }
        if (mpx_file_close_out() != 0)
            RC = RC_LOG_FAILED;
        if (SIGNALLED != 0) {
            remove(msgnew);
        } else if (rename(msgnew, msglog) != 0) {
            RC = RC_LOG_FAILED;
            remove(msgnew);
        }
    } else {
        RC = RC_LOG_FAILED;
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
    if (find_console(&HANDLE_MC, BUFFER) != 0)
        return RC_NO_CONSOLE;
    if (strcasecmp(MODE, "START_MC") == 0)
        return RC_DONE;

    desktop::window HANDLE_MC_MLE = HANDLE_MC;
    if (dk_find_id(&HANDLE_MC_MLE, desktop::client_window_id) != 0)
        return RC_NO_EDITOR;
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
    if (dk_mle_query_lines(HANDLE_MC_MLE) == 0)
        return RC_NO_LINES;

    // The block is never released: it must stay valid in the console until this run ends.
    void *PUBLIC_BUFFER = nullptr;
    if (host::shared_allocate(&PUBLIC_BUFFER, PUBLIC_BUFFER_SIZE) != 0)
        return RC_NO_BLOCK;
    pid_t pid, tid;
    if (!desktop::find_window_owner(HANDLE_MC, &pid, &tid))
        return RC_NO_OWNER;
    if (desktop::give_shared(PUBLIC_BUFFER, pid) != 0)
        return RC_NOT_GIVEN;
    return dump(HANDLE_MC, HANDLE_MC_MLE, static_cast<char *>(PUBLIC_BUFFER));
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
