# Functions of the shell the host drives in the virtual PC (sourced by it).

# start NAME COMMAND...: runs COMMAND in the background with no input. Its
# output goes to NAME.out, its errors to NAME.err, its process id to
# NAME.pid (the command's own, for signals) and its exit status to NAME.rc
# once it has ended. With job control on, the command gets SIGINT and
# SIGQUIT as one started from a terminal does, not ignored.
start() {
    _name=$1
    shift
    rm -f "$_name.out" "$_name.err" "$_name.pid" "$_name.rc"
    (
        sh -c 'echo $$ > "$0.pid"; exec "$@"' "$_name" "$@" < /dev/null > "$_name.out" 2> "$_name.err"
        echo $? > "$_name.rc.new"
        mv "$_name.rc.new" "$_name.rc"
    ) &
    # The pid is known before this returns, so a signal can follow at once.
    while [ ! -s "$_name.pid" ]; do usleep 10000; done
}

# await NAME SECONDS: the exit status of a started command, or "running"
# when it has not ended within SECONDS.
await() {
    _tenths=$(( $2 * 10 ))
    while [ ! -e "$1.rc" ] && [ "$_tenths" -gt 0 ]; do
        usleep 100000
        _tenths=$(( _tenths - 1 ))
    done
    if [ -e "$1.rc" ]; then cat "$1.rc"; else echo running; fi
}

# signal SIGNAL NAME: sends SIGNAL to a started command.
signal() {
    kill "-$1" "$(cat "$2.pid")"
}

# lines DEVICE: the modem lines of a serial port as its driver reports
# them, e.g. "RTS|DTR|CTS|DSR|CD" (empty when none is on): the 8250's in
# /proc/tty/driver/serial, the PL011's (ttyAMA*) in /proc/tty/driver/ttyAMA.
lines() {
    _driver=serial
    case $1 in */ttyAMA*) _driver=ttyAMA ;; esac
    awk -v port="$(cat "/sys/class/tty/${1#/dev/}/line"):" \
        '$1 == port { print ($NF ~ /^[A-Z|]+$/) ? $NF : "" }' "/proc/tty/driver/$_driver"
}

# karven_reads BYTES...: returns once the karven that runs has read the
# last of BYTES bytes (rchar: from its file when it sends, from its line
# when it receives), printing each count as it is passed; 1 when karven
# ended first or never started (the first 100 looks for it). Looks every
# tenth of a second with the shell's own read, so that it takes little of
# the machine's one processor from the transfer.
karven_reads() {
    _looks=100
    while ! _pid=$(pidof karven); do
        _looks=$(( _looks - 1 ))
        [ "$_looks" -gt 0 ] || return 1
        usleep 100000
    done
    for _bytes in "$@"; do
        while true; do
            _read=
            while read -r _key _value; do
                case $_key in rchar:) _read=$_value ;; esac
            done < "/proc/$_pid/io"
            [ -n "$_read" ] || return 1
            [ "$_read" -ge "$_bytes" ] && break
            usleep 100000
        done
        echo "$_bytes"
    done 2> /dev/null
}

# kill_karven_after BYTES: kills (SIGKILL) the karven that runs once it
# has read BYTES bytes.
kill_karven_after() {
    karven_reads "$1" > /dev/null && kill -KILL "$_pid"
}

# kernel_says_during_karven BYTES...: a kernel message ("karven-test kernel
# message N") each time the karven that runs has read the next of BYTES
# bytes; on the console when its log level lets warnings through (dmesg -n
# 5 and above).
kernel_says_during_karven() {
    _n=0
    karven_reads "$@" | while read -r _bytes; do
        _n=$(( _n + 1 ))
        echo "<4>karven-test kernel message $_n" > /dev/kmsg
    done
}

# answer_noise: stands in for the terminal that a program killed on the
# console leaves to whatever keeps arriving (a shell would run those bytes
# as commands): reads it line by line, never as commands, and answers each
# line, and each second of quiet, with a '?'; ends at a line "stop" and
# makes the terminal sane again.
answer_noise() {
    stty raw -echo
    while true; do
        if read -r -t 1 _line; then
            [ "$_line" = stop ] && break
        fi
        printf '?'
    done
    stty sane
}
