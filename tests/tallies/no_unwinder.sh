#!/bin/sh
# Checks that each program given is built without exceptions for real: no unwinder, personality
# routine, throw or catch support and no demangler in it, defined or asked of a shared library,
# and no shared unwinder among the libraries it needs.
#   no_unwinder.sh PROGRAM...
pattern=' (_Unwind_[A-Za-z_]+|__cxa_(allocate_exception|throw|rethrow|begin_catch|end_catch|demangle|call_unexpected)|__gxx_personality_v0|__gcc_personality_v0)$'
status=0
for program in "$@"; do
    if ! symbols=$(nm "$program"); then
        echo "$program: nm cannot read it"
        status=1
        continue
    fi
    found=$(printf '%s\n' "$symbols" | grep -E "$pattern" | sed 's/^.* //' | sort -u | tr '\n' ' ')
    if [ -n "$found" ]; then
        echo "$program: links exception support: $found"
        status=1
    fi
    if readelf -d "$program" | grep -q 'NEEDED.*libgcc_s'; then
        echo "$program: needs the shared unwinder libgcc_s"
        status=1
    fi
done
exit $status
