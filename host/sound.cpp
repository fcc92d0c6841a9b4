// Pauses and beeps. A beep goes to the PC speaker's input device when there is one, otherwise to
// the terminal bell; it never touches the process's own standard output or error.
#include "host/host.h"
#include "host/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace host {
namespace {

// The longest trace line, "beep 4294967295 4294967295", and its zero byte fit: none is cut short.
constexpr size_t trace_line_size = 32;

struct device_folder {
    const char *path;
    std::string_view name_part; // an entry whose name holds this is tried
};

// The speaker's stable name first; then any event device, since some drivers name it otherwise.
constexpr device_folder device_folders[] = {
    {"/dev/input/by-path", "spkr"},
    {"/dev/input", "event"},
};

bool has_tone(int fd) {
    unsigned long bits[(SND_MAX + CHAR_BIT * sizeof(unsigned long)) /
                       (CHAR_BIT * sizeof(unsigned long))] = {};
    if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof bits), bits) < 0)
        return false;
    constexpr unsigned per_word = CHAR_BIT * sizeof(unsigned long);
    return (bits[SND_TONE / per_word] >> (SND_TONE % per_word)) & 1;
}

int open_speaker() {
    for (const device_folder &folder : device_folders) {
        DIR *dir = opendir(folder.path);
        if (!dir)
            continue;
        int found = -1;
        while (dirent *entry = readdir(dir)) {
            if (std::string_view(entry->d_name).find(folder.name_part) == std::string_view::npos)
                continue;
            int fd = openat(dirfd(dir), entry->d_name, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                continue;
            if (has_tone(fd)) {
                found = fd;
                break;
            }
            close(fd);
        }
        closedir(dir);
        if (found >= 0)
            return found;
    }
    return -1;
}

void send_tone(int fd, uint32_t frequency) {
    input_event event{};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = static_cast<int>(frequency > INT_MAX ? INT_MAX : frequency);
    ssize_t ignored = write(fd, &event, sizeof event);
    (void)ignored;
}

void ring_bell() {
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, "\a", 1);
    (void)ignored;
    close(fd);
}

} // namespace

namespace detail {

void sleep_real(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace detail

void pause(uint32_t ms) {
    detail::settings_load();
    char line[trace_line_size];
    int length = std::snprintf(line, sizeof line, "pause %u", ms);
    trace({line, static_cast<size_t>(length)});
    if (detail::virtual_clock())
        return;
    detail::sleep_real(ms);
}

void beep(uint32_t frequency, uint32_t ms) {
    detail::settings_load();
    char line[trace_line_size];
    int length = std::snprintf(line, sizeof line, "beep %u %u", frequency, ms);
    trace({line, static_cast<size_t>(length)});
    if (detail::virtual_clock())
        return;
    if (frequency == 0) {
        detail::sleep_real(ms);
        return;
    }
    int speaker = open_speaker();
    if (speaker >= 0) {
        send_tone(speaker, frequency);
        detail::sleep_real(ms);
        send_tone(speaker, 0);
        close(speaker);
        return;
    }
    ring_bell();
    detail::sleep_real(ms);
}

} // namespace host
