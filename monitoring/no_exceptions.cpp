// The C++ runtime's throwing corners, for the monitoring programs built without exceptions: the
// standard containers' inline code still names the library's functions that throw, and the
// library's operator new throws bad_alloc, and either would link in the whole unwinder. Here each
// ends the process instead, as an exception nobody catches would.
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void out_of(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void *allocated(std::size_t size) {
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    out_of("out of memory");
}

} // namespace

void *operator new(std::size_t size) {
    return allocated(size);
}

void *operator new[](std::size_t size) {
    return allocated(size);
}

void operator delete(void *memory) noexcept {
    std::free(memory);
}

void operator delete[](void *memory) noexcept {
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void *memory, std::size_t) noexcept {
    std::free(memory);
}

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl58-cpp,readability-identifier-naming)
namespace std {

void __throw_bad_alloc() {
    out_of("out of memory");
}

void __throw_bad_array_new_length() {
    out_of("array too long");
}

void __throw_length_error(const char *what) {
    out_of(what);
}

void __throw_logic_error(const char *what) {
    out_of(what);
}

// Its arguments are for a message; the pattern alone says what went wrong.
void __throw_out_of_range_fmt(const char *what, ...) {
    out_of(what);
}

} // namespace std
// NOLINTEND(bugprone-reserved-identifier,cert-dcl58-cpp,readability-identifier-naming)
