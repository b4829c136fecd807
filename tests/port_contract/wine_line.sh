#!/bin/bash
# The line under the COM kind's contract test: the line simulator between
# two pseudo-terminals, reached by fixed links that Wine's registry maps to
# COM1 and COM2 (so the setting is made once for a Wine prefix), kept
# running between the cases and started anew when a case asks for it.
#
#   wine_line.sh start FOLDER LINESIM   the line up, its keeper's pid in FOLDER/keeper.pid
#   wine_line.sh stop FOLDER            the keeper and its line simulator ended by their pids
#
# The links are com1 and com2 in $KARVEN_WINE_PORTS, the folder of the
# prefix's port links, or else in FOLDER. A case asks for a new line by
# making FOLDER/restart: the keeper stops the line simulator (the device
# behind COM1 hangs up, as an unplugged port does), starts another on the
# same links and removes the request.
set -u

folder=$2
ports=${KARVEN_WINE_PORTS:-$folder}

links_up() { [ -L "$ports/com1" ] && [ -L "$ports/com2" ]; }

# Waits up to ten seconds for the links to be there, or gone.
await_links() {
    for _ in $(seq 1000); do
        if [ "$1" = up ] && links_up; then return 0; fi
        if [ "$1" = gone ] && ! [ -L "$ports/com1" ] && ! [ -L "$ports/com2" ]; then return 0; fi
        sleep 0.01
    done
    return 1
}

# The registry's names for the two ends, set where they are not yet so;
# Wine reads them when it starts.
map_ports() {
    local changed=0 n
    for n in 1 2; do
        if ! wine reg query 'HKLM\Software\Wine\Ports' /v "COM$n" 2>/dev/null |
            grep -qE "$ports/com$n([^0-9]|$)"; then
            wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$ports/com$n" /f >/dev/null ||
                return 1
            changed=1
        fi
    done
    if [ $changed = 1 ]; then wineserver -k; wineserver -w; fi
    return 0
}

keep() {
    local linesim=$3 line=
    stop_line() {
        if [ -n "$line" ]; then
            kill -TERM "$line" 2>/dev/null
            wait "$line" 2>/dev/null
        fi
        line=
    }
    trap 'stop_line; exit 0' TERM INT HUP
    while true; do
        "$linesim" --baud 0 --link-a "$ports/com1" --link-b "$ports/com2" \
            >"$folder/linesim.out" 2>>"$folder/linesim.err" &
        line=$!
        await_links up || { echo "the line simulator made no links" >&2; stop_line; exit 1; }
        rm -f "$folder/restart"
        while ! [ -e "$folder/restart" ]; do sleep 0.02; done
        stop_line
        await_links gone
    done
}

case $1 in
start)
    export WINEDEBUG=-all
    mkdir -p "$folder" "$ports"
    rm -f "$folder/restart"
    map_ports || { echo "cannot map COM1 and COM2 in Wine's registry" >&2; exit 1; }
    setsid "$0" keep "$folder" "$3" </dev/null >/dev/null 2>>"$folder/keeper.err" &
    echo $! >"$folder/keeper.pid"
    await_links up || { echo "the line did not come up: $(cat "$folder"/*.err)" >&2; exit 1; }
    ;;
keep) keep "$@" ;;
stop)
    if [ -f "$folder/keeper.pid" ]; then
        pid=$(cat "$folder/keeper.pid")
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
        rm -f "$folder/keeper.pid"
    fi
    ;;
*) echo "usage: $0 start FOLDER LINESIM | stop FOLDER" >&2; exit 2 ;;
esac
