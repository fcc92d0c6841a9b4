// Test probe for the host services: runs the operations named on its command line, in order, and
// prints what each gave on standard output. Not installed.
//
//   write FILE MODE TEXT          open_text, write TEXT, close
//   read FILE MODE [unbuffered]   open_text, print every byte read
//   reread FILE MODE              read to the end, rewind, print what a second read gives
//   stdout TEXT                   text_stdout, then TEXT through stdout
//   tty-stdout TEXT               the same with standard output a terminal; prints what arrived
//                                 on the terminal before any flush
//   exit CODE | return CODE       end through exit() or a return from main
//   alloc SIZE                    shared_allocate; the block becomes the current one. Prints
//                                 whether it lies below 4 GiB, whether none (0), all (1) or
//                                 some of its pages were in memory before anything touched it,
//                                 and whether it reads back what was written
//   huge                          1 when the current block lies on a 2 MiB boundary and is marked
//                                 for transparent huge pages
//   release                       shared_release of the current block
//   crowd-low                     takes every free range the kernel hands out for low mappings,
//                                 so that further blocks must be placed by searching
//   adopt-own                     shared_adopt of the current block at its own address
//   give CHILD-ARGS...            runs this probe with CHILD-ARGS as a separate process that
//                                 inherits the current block's descriptor; {fd}, {addr} and
//                                 {size} in CHILD-ARGS stand for it; then prints the reply
//   adopt FD ADDR SIZE            shared_adopt; prints the giver's text
//   drop                          shared_drop of the adopted block
//   occupy ADDR SIZE              maps private memory at ADDR, so that the range is taken
//   occupied                      whether the occupied memory still holds what occupy put there
//   fault NAME COUNT              host::fault COUNT times; prints 1 for each failing call
//   pause MS | beep FREQ MS       prints the time taken in milliseconds
//   trace TEXT [COUNT]            host::trace COUNT times (default 1)
//   message FILE ID LENGTH [INSERT...]   message_get into a LENGTH-byte buffer
#include "host/host.h"
#include "tests/support/low_window.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char giver_text[] = "from giver";
constexpr char adopter_text[] = "from adopter";
constexpr size_t reply_offset = 64;

struct State {
    void *block = nullptr;
    uint32_t block_size = 0;
    void *adopted = nullptr;
    void *occupied = nullptr;
    uint32_t occupied_size = 0;
};

std::string address_text(const void *address) {
    char text[32];
    std::snprintf(text, sizeof text, "%#jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

// The operations as QVHOST_FAULTS spells them, for the fault operation's NAME.
struct FaultName {
    std::string_view name;
    host::fault_op operation;
};
constexpr FaultName fault_names[] = {
    {"shm_alloc", host::fault_op::shm_alloc},
    {"shm_free", host::fault_op::shm_free},
    {"shm_give", host::fault_op::shm_give},
    {"win_register", host::fault_op::win_register},
    {"msgq_create", host::fault_op::msgq_create},
    {"win_process", host::fault_op::win_process},
    {"start_program", host::fault_op::start_program},
    {"start_thread", host::fault_op::start_thread},
};

const FaultName *find_fault(std::string_view name) {
    for (const FaultName &known : fault_names)
        if (known.name == name)
            return &known;
    return nullptr;
}

void *parse_address(const char *text) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 0)));
}

bool is_mapped(const void *address) {
    return msync(const_cast<void *>(address), 1, MS_ASYNC) == 0;
}

// How much of the block is in memory: "0" none of its pages, "1" all of them, "some" otherwise.
const char *residence(void *address, uint32_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    if (mincore(address, size, pages.data()) != 0)
        return "unknown";
    size_t in_memory = 0;
    for (unsigned char flags : pages)
        in_memory += flags & 1;
    return in_memory == 0 ? "0" : in_memory == pages.size() ? "1" : "some";
}

// The "hg" flag of the mapping that starts at address, from /proc/self/smaps.
bool is_marked_huge(const void *address) {
    FILE *maps = std::fopen("/proc/self/smaps", "r");
    if (!maps)
        return false;
    char line[512];
    bool inside = false, marked = false;
    uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
    while (std::fgets(line, sizeof line, maps)) {
        uintptr_t start = 0, end = 0;
        // Only a mapping's first line starts with its range; field names never hold a '-'.
        if (std::sscanf(line, "%jx-%jx ", reinterpret_cast<uintmax_t *>(&start),
                        reinterpret_cast<uintmax_t *>(&end)) == 2)
            inside = start == wanted;
        if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            marked = std::strstr(line, " hg") != nullptr;
            break;
        }
    }
    std::fclose(maps);
    return marked;
}

bool fill_and_check(void *address, uint32_t size) {
    auto *bytes = static_cast<unsigned char *>(address);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    for (uint32_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<unsigned char>(i * 7 + 3))
            return false;
    return true;
}

void print_bytes(FILE *stream) {
    int c;
    while ((c = std::fgetc(stream)) != EOF)
        std::putchar(c);
}

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

int give(State &state, char **child_args, int count, const char *self) {
    uint32_t size = 0;
    int descriptor = host::shared_descriptor(state.block, &size);
    if (descriptor < 0) {
        std::printf("give no descriptor\n");
        return 1;
    }
    std::memset(state.block, 0, size);
    std::strcpy(static_cast<char *>(state.block), giver_text);
    std::string fd_text = std::to_string(descriptor);
    std::vector<std::string> args{self};
    for (int i = 0; i < count; ++i) {
        std::string arg = child_args[i];
        if (arg == "{fd}")
            arg = fd_text;
        else if (arg == "{addr}")
            arg = address_text(state.block);
        else if (arg == "{size}")
            arg = std::to_string(size);
        args.push_back(arg);
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // The descriptor is close-on-exec; the child gets it under the same number.
        int flags = fcntl(descriptor, F_GETFD);
        fcntl(descriptor, F_SETFD, flags & ~FD_CLOEXEC);
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("reply=%s status=%d\n", static_cast<char *>(state.block) + reply_offset,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

int tty_stdout(const char *text) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::printf("no terminal\n");
        return 1;
    }
    termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    host::text_stdout();
    std::fputs(text, stdout);
    char arrived[256] = {};
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t got = read(master, arrived, sizeof arrived - 1);
    std::string report = "arrived=" + std::string(arrived, got > 0 ? static_cast<size_t>(got) : 0);
    ssize_t ignored = write(saved, report.data(), report.size());
    (void)ignored;
    _exit(0);
}

void message(int argc, char **argv, int &i) {
    const char *file = argv[i + 1];
    uint32_t id = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
    uint32_t length = static_cast<uint32_t>(std::strtoul(argv[i + 3], nullptr, 10));
    std::vector<const char *> inserts(argv + i + 4, argv + argc);
    i = argc;
    // One byte more than allowed, so that a write past the limit shows.
    std::string buffer(length + 1, '#');
    uint32_t delivered = 12345;
    int rc = host::message_get(file, id, inserts.data(), static_cast<uint32_t>(inserts.size()),
                               buffer.data(), length, &delivered);
    std::printf("message %s len=%u text=%s\n", rc == 0 ? "ok" : "failed", delivered,
                buffer.c_str());
}

} // namespace

int main(int argc, char **argv) {
    State state;
    for (int i = 1; i < argc; ++i) {
        std::string_view op = argv[i];
        if (op == "write") {
            FILE *file = host::open_text(argv[i + 1], argv[i + 2]);
            if (!file) {
                std::printf("open failed\n");
                return 1;
            }
            std::fputs(argv[i + 3], file);
            std::fclose(file);
            i += 3;
        } else if (op == "read" || op == "reread") {
            FILE *file = host::open_text(argv[i + 1], argv[i + 2]);
            if (!file) {
                std::printf("open failed\n");
                return 1;
            }
            i += 2;
            if (op == "read" && i + 1 < argc && std::string_view(argv[i + 1]) == "unbuffered") {
                setvbuf(file, nullptr, _IONBF, 0);
                ++i;
            }
            if (op == "reread") {
                while (std::fgetc(file) != EOF) {
                }
                std::rewind(file);
            }
            print_bytes(file);
            std::fclose(file);
        } else if (op == "stdout") {
            host::text_stdout();
            std::fputs(argv[++i], stdout);
        } else if (op == "tty-stdout") {
            return tty_stdout(argv[i + 1]);
        } else if (op == "exit") {
            std::exit(std::atoi(argv[i + 1]));
        } else if (op == "return") {
            return std::atoi(argv[i + 1]);
        } else if (op == "alloc") {
            uint32_t size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
            void *block = reinterpret_cast<void *>(1);
            int rc = host::shared_allocate(&block, size);
            if (rc != 0) {
                std::printf("alloc failed null=%d\n", block == nullptr);
                continue;
            }
            bool low = reinterpret_cast<uintptr_t>(block) + size <= (uint64_t(1) << 32);
            const char *resident = residence(block, size);
            std::printf("alloc ok low=%d resident=%s rw=%d\n", low, resident,
                        fill_and_check(block, size));
            state.block = block;
            state.block_size = size;
        } else if (op == "huge") {
            bool aligned = reinterpret_cast<uintptr_t>(state.block) % (uintptr_t(2) << 20) == 0;
            std::printf("huge=%d\n", aligned && is_marked_huge(state.block));
        } else if (op == "release") {
            int rc = host::shared_release(state.block);
            std::printf("release %s mapped=%d\n", rc == 0 ? "ok" : "failed",
                        is_mapped(state.block));
        } else if (op == "crowd-low") {
            qvtest::reserve_low_window();
        } else if (op == "adopt-own") {
            uint32_t size = 0;
            int descriptor = host::shared_descriptor(state.block, &size);
            std::strcpy(static_cast<char *>(state.block), giver_text);
            int rc = host::shared_adopt(descriptor, state.block, size);
            std::printf("adopt %s intact=%d\n", rc == 0 ? "ok" : "failed",
                        std::strcmp(static_cast<char *>(state.block), giver_text) == 0);
        } else if (op == "give") {
            return give(state, argv + i + 1, argc - i - 1, argv[0]);
        } else if (op == "adopt") {
            int descriptor = std::atoi(argv[i + 1]);
            void *address = parse_address(argv[i + 2]);
            uint32_t size = static_cast<uint32_t>(std::strtoul(argv[i + 3], nullptr, 10));
            i += 3;
            if (host::shared_adopt(descriptor, address, size) != 0) {
                std::printf("adopt failed\n");
                continue;
            }
            std::printf("adopt ok saw=%s\n", static_cast<char *>(address));
            std::strcpy(static_cast<char *>(address) + reply_offset, adopter_text);
            state.adopted = address;
        } else if (op == "drop") {
            int rc = host::shared_drop(state.adopted);
            std::printf("drop %s mapped=%d\n", rc == 0 ? "ok" : "failed", is_mapped(state.adopted));
        } else if (op == "occupy") {
            void *address = parse_address(argv[i + 1]);
            state.occupied_size = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
            i += 2;
            void *got = mmap(address, state.occupied_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (got != address) {
                std::printf("occupy failed\n");
                return 1;
            }
            std::memset(got, 'Z', state.occupied_size);
            state.occupied = got;
        } else if (op == "occupied") {
            auto *bytes = static_cast<const char *>(state.occupied);
            bool intact = true;
            for (uint32_t n = 0; n < state.occupied_size; ++n)
                intact = intact && bytes[n] == 'Z';
            std::printf("occupied intact=%d\n", intact);
        } else if (op == "fault") {
            std::string_view name = argv[i + 1];
            int count = std::atoi(argv[i + 2]);
            i += 2;
            // A name that spells no operation never fails.
            const FaultName *known = find_fault(name);
            std::string results;
            for (int n = 0; n < count; ++n)
                results += known && host::fault(known->operation) ? '1' : '0';
            std::printf("%s %s\n", std::string(name).c_str(), results.c_str());
        } else if (op == "pause" || op == "beep") {
            auto start = std::chrono::steady_clock::now();
            if (op == "pause") {
                host::pause(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
            } else {
                uint32_t frequency = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
                host::beep(frequency,
                           static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10)));
                i += 2;
            }
            std::printf("%s took=%lld\n", std::string(op).c_str(), milliseconds_since(start));
        } else if (op == "trace") {
            const char *line = argv[++i];
            int count = 1;
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                count = std::atoi(argv[++i]);
            for (int n = 0; n < count; ++n)
                host::trace(line);
        } else if (op == "message") {
            message(argc, argv, i);
        } else {
            std::fprintf(stderr, "hostprobe: unknown operation %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
