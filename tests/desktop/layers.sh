#!/bin/sh
# Checks the desktop's layers: the wire at the bottom, the client library and the server side by
# side on top of it, each reaching only down or into itself, private headers kept at home, and
# qvdesk a thin command over the public headers of the client library and the server.
#   layers.sh SOURCE_DIR
root=$1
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
allowed "qvdesk" 'desktop\.h|server/server\.h' desktop/qvdesk.cpp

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

exit $status
