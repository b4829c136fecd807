#!/bin/sh
# Commands of the shell the host drives in the virtual PC, installed under
# the name of each: start, await, signal and lines.
case ${0##*/} in
start)
    # start NAME COMMAND...: runs COMMAND in the background with no input.
    # Its output goes to NAME.out, its errors to NAME.err, its process id to
    # NAME.pid (the command's own, for signals) and its exit status to
    # NAME.rc once it has ended.
    name=$1
    shift
    rm -f "$name.out" "$name.err" "$name.pid" "$name.rc"
    (
        sh -c 'echo $$ > "$0.pid"; exec "$@"' "$name" "$@" < /dev/null > "$name.out" 2> "$name.err"
        echo $? > "$name.rc.new"
        mv "$name.rc.new" "$name.rc"
    ) &
    # The pid is known before this returns, so a signal can follow at once.
    while [ ! -s "$name.pid" ]; do usleep 10000; done
    ;;
await)
    # await NAME SECONDS: the exit status of a started command, or "running"
    # when it has not ended within SECONDS.
    tenths=$(( $2 * 10 ))
    while [ ! -e "$1.rc" ] && [ "$tenths" -gt 0 ]; do
        usleep 100000
        tenths=$(( tenths - 1 ))
    done
    if [ -e "$1.rc" ]; then cat "$1.rc"; else echo running; fi
    ;;
signal)
    # signal SIGNAL NAME: sends SIGNAL to a started command.
    kill "-$1" "$(cat "$2.pid")"
    ;;
lines)
    # lines DEVICE: the modem lines of a serial port as its driver reports
    # them, e.g. "RTS|DTR|CTS|DSR|CD" (empty when none is on).
    awk -v port="$(cat "/sys/class/tty/${1#/dev/}/line"):" \
        '$1 == port { print ($NF ~ /^[A-Z|]+$/) ? $NF : "" }' /proc/tty/driver/serial
    ;;
*)
    echo "${0##*/}: unknown command" >&2
    exit 2
    ;;
esac
