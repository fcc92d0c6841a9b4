// loggrab's log file: written beside the log, renamed over it, removed when a signal came.
#include "consolecapture/logfile.h"

#include "consolecapture/stream.h"

#include <cstdio>

constexpr const char *MSGLOG_TXT = "/MSGLOG.TXT";
// The Xs become a name no file has yet.
constexpr const char *MSGLOG_NEW = "/MSGLOG.TXT.XXXXXX";

int32_t open_log(log_file *LOG) {
    if (build_path(LOG->msglog, MSGLOG_TXT) != 0 ||
        build_path(LOG->msgnew, MSGLOG_NEW, NEW_PATH_SIZE) != 0 ||
        !mpx_file_open_out_new(LOG->msgnew))
        return -1;
    return 0;
}

int32_t replace_log(log_file *LOG) {
    int32_t RESULT = mpx_file_close_out() == 0 ? 0 : -1;
    // What reached the file replaces the log even when the close failed, as after a failed write.
    if (rename(LOG->msgnew, LOG->msglog) != 0) {
        remove(LOG->msgnew);
        RESULT = -1;
    }
    return RESULT;
}

void remove_log(log_file *LOG) {
    mpx_file_close_out();
    remove(LOG->msgnew);
}
