#!/bin/sh
# Checks the desktop's layers: the wire at the bottom, the client library and the server side by
# side on top of it, each reaching only down or into itself, private headers kept at home, and
# qvdesk built from the server and the wire alone.
#   layers.sh SOURCE_DIR QVDESK
root=$1
qvdesk=$2
status=0

# includes FILE...: the desktop headers the files include, as FILE:desktop/...
includes() {
    grep -H '^#include "desktop/' "$@" | sed 's/#include "\(.*\)".*/\1/'
}

# allowed WHAT PATTERN FILE...: every desktop header the files include matches PATTERN.
allowed() {
    what=$1
    pattern=$2
    shift 2
    wrong=$(includes "$@" | grep -Ev ":desktop/($pattern)$")
    if [ -n "$wrong" ]; then
        echo "$what reaches where it may not:"
        echo "$wrong"
        status=1
    fi
}

cd "$root" || exit 1
allowed "the wire" 'wire/[a-z_]+\.h' desktop/wire/*
allowed "the client library" 'wire/[a-z_]+\.h|client/[a-z_]+\.h|desktop\.h' desktop/client/*
allowed "the server" 'wire/[a-z_]+\.h|server/[a-z_]+\.h' desktop/server/*
allowed "the client library's header" 'wire/protocol\.h' desktop/desktop.h

# The private headers: the client's session and the server's state stay in their folders.
for private in client/session.h server/state.h; do
    home=desktop/$(dirname "$private")
    outside=$(grep -rl --include='*.cpp' --include='*.h' "#include \"desktop/$private\"" . |
        sed 's|^\./||' | grep -v "^$home/")
    if [ -n "$outside" ]; then
        echo "desktop/$private is included outside $home:"
        echo "$outside"
        status=1
    fi
done

# Nothing of the client library is linked into the server's program.
if ! symbols=$(nm -C "$qvdesk"); then
    echo "$qvdesk: nm cannot read it"
    exit 1
fi
client=$(printf '%s\n' "$symbols" |
    grep -E ' [TtWw] desktop::(register_thread|create_window|send_request|dispatch|lock_window|give_shared|start_program)\(' |
    sed 's/^[^ ]* [^ ]* //')
if [ -n "$client" ]; then
    echo "$qvdesk links the client library:"
    echo "$client"
    status=1
fi
exit $status
