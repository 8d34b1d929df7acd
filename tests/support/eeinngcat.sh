#!/bin/sh
# An external plug-in server for the tests: zovd runs it as
#   eeinngcat.sh <address> <frame file> <client name>
# At the first start of a client it becomes nngcat, which dials the address and sends the
# frame in the file (printf escapes) as its greeting, whatever the frame holds. Later starts
# run the Python test server with the scenario <frame file>.json. Both exec, so the server
# keeps the process id the client started.
if [ ! -e "$2.started" ]; then
    : > "$2.started"
    printf "$(/bin/cat "$2")" > "$2.bin"
    exec /usr/bin/nngcat --pair0 --dial "$1" --file "$2.bin" --count 1 --interval 1 --raw --silent
fi
exec /usr/bin/python3 "${0%/*}/eeiserver.py" "$1" "$2.json" "$3"
