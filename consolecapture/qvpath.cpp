// Paths in the subsystem's directory.
#include "consolecapture/qvpath.h"

#include <cstdlib>
#include <cstring>

int32_t build_path(char *PATH, const char *FILE_NAME, size_t SIZE) {
    const char *QVPATH = getenv("QVPATH");
    if (!QVPATH || strlen(QVPATH) + strlen(FILE_NAME) >= SIZE)
        return -1;
    strcpy(PATH, QVPATH);
    strcat(PATH, FILE_NAME);
    return 0;
}
