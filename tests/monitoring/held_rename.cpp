// Put before the C library with LD_PRELOAD: holds qvstat in the moment its report's temporary has
// a name, just before the rename over the file, so that a test can end it there. The rename of a
// name beginning ".qvstat-" creates the file QVHELD_MARK (to say the moment has come) and waits
// for a signal for ever; any other rename goes through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int renameat(int old_folder, const char *old_name, int new_folder,
                        const char *new_name) {
    const char *mark = std::getenv("QVHELD_MARK");
    if (mark && std::strncmp(old_name, ".qvstat-", 8) == 0) {
        int descriptor = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor >= 0)
            close(descriptor);
        for (;;)
            pause();
    }
    auto next = reinterpret_cast<int (*)(int, const char *, int, const char *)>(
        dlsym(RTLD_NEXT, "renameat"));
    return next(old_folder, old_name, new_folder, new_name);
}
