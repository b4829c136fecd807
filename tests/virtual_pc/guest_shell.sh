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

# after_karven_reads BYTES COMMAND...: once the karven that runs has read
# BYTES bytes (rchar: from its file when it sends, from its line when it
# receives), runs COMMAND with karven's process id as its last argument.
# Gives up after 3000 looks (a minute or more).
after_karven_reads() {
    _bytes=$1
    shift
    _looks=3000
    while [ "$_looks" -gt 0 ]; do
        _pid=$(pidof karven)
        _read=$(awk '$1 == "rchar:" { print $2 }' "/proc/$_pid/io" 2> /dev/null)
        if [ -n "$_pid" ] && [ "${_read:-0}" -ge "$_bytes" ]; then
            "$@" "$_pid"
            return
        fi
        usleep 20000
        _looks=$(( _looks - 1 ))
    done
}

# kernel_says TEXT [PID]: a kernel message with TEXT, on the console when
# the console's log level lets warnings through (dmesg -n 5 and above).
kernel_says() {
    echo "<4>$1" > /dev/kmsg
}
