#!/bin/busybox sh
# /init of the test bed's guest (tests/vm/run-bed.py builds the initramfs around it).
#
# It loads the USB serial drivers, says "@@ ready" on the console (ttyS0) and then obeys one
# command a line from the console. Every line it writes for the host starts with "@@ "; a
# command ends with "@@ result KEY=VALUE...". The host plugs and unplugs the adapters and
# checks the targets' flash; this side runs sorbel-cli and looks at the real drivers.
#
# Ports are named as the host wires them: ttyS1 (the 16550 UART), usb1 and usb2 (the
# adapters on the first and second port of the xHCI controller, whichever ttyUSB they get).
#
# Commands:
#   list [PORT...]              sorbel-cli --list-ports, each line as "@@ list LINE", once
#                               every PORT named is there
#   download PORT BAUD [check] [join] [file=NAME]
#                               a full download with verify and run (of /sample.hex, or of
#                               /NAME); with join, joined commands; with check, while
#                               sorbel-cli holds the port: the modem lines (TIOCMGET) and,
#                               on an adapter, its latency timer before, during and after
#   unplug PORT BAUD            a download; "@@ unplug PORT" once the write pass has begun
#                               (the host then pulls the adapter); when the tty went, when
#                               the read-failure message came and when sorbel-cli ended, and
#                               the locks left behind
#   gang BAUD GONE PORT...      one sorbel-cli on every PORT at once; GONE is unplugged as
#                               above; when GONE's tty went and its message came, the locks
#                               held just after (while the others go on), and the table's row
#                               for each port
#   reset-sequence PORT BAUD STEPS  a download with --reset-sequence=STEPS; the modem lines
#                               300 ms into the sequence and after the loader answered
#   reset PORT BAUD LINE        a download with --reset=LINE and a 1.5 s pulse; the modem
#                               lines (TIOCMGET) during the pulse and once the loader answered
#   off                         power off

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
exec </dev/console >/dev/console 2>&1
stty -echo

say() { echo "@@ $*"; }
now() { cut -d' ' -f1 /proc/uptime; }
image=/sample.hex # the file a download sends: "download ... file=NAME" changes it for one

for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod /lib/modules/$module.ko || say "error insmod $module"
done

# The device node of a port; an adapter is waited for (up to 20 s) until a new one, not the
# one the last command used, is there (the host plugs a fresh adapter for every case).
resolve() {
    case $1 in
    usb*)
        n=${1#usb}
        last=$(cat /tmp/devnum.$n 2>/dev/null)
        i=0
        while [ $i -lt 200 ]; do
            tty=$(ls /sys/bus/usb/devices/1-$n:1.0/ 2>/dev/null | grep '^ttyUSB')
            devnum=$(cat /sys/bus/usb/devices/1-$n/devnum 2>/dev/null)
            if [ -n "$tty" ] && [ -e /dev/$tty ] && [ "$devnum" != "$last" ]; then
                echo "$devnum" >/tmp/devnum.$n
                echo /dev/$tty
                return 0
            fi
            usleep 100000
            i=$((i + 1))
        done
        return 1
        ;;
    *) echo /dev/$1 ;;
    esac
}

latency() { cat /sys/class/tty/${1#/dev/}/device/latency_timer 2>/dev/null || echo none; }

# Waits (up to 30 s) until file holds a line matching pattern; false when it never does.
await_line() {
    i=0
    while [ $i -lt 300 ]; do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
        usleep 100000
        i=$((i + 1))
    done
    return 1
}

# Starts sorbel-cli in the background on the ports given; output in /tmp/out, /tmp/err.
start_cli() {
    baud=$1
    shift
    args=""
    for dev in "$@"; do args="$args -p $dev"; done
    rm -f /tmp/out /tmp/err # before the background shell would empty them
    started=$(now)
    sorbel-cli $args -b "$baud" --verify --run $cli_options $image >/tmp/out 2>/tmp/err &
    cli=$!
}

finish_cli() {
    wait $cli
    status=$?
    ended=$(now)
    seconds=$(echo "$started $ended" | awk '{printf "%.2f", $2 - $1}')
}

show_output() {
    sed 's/^/@@ out /' /tmp/out
    sed 's/^/@@ err /' /tmp/err
}

# Notes in /tmp/gone when the device node $1 disappears, and in /tmp/reported when
# sorbel-cli's standard error first holds a line that starts with $2.
watch_gone() {
    rm -f /tmp/gone /tmp/reported
    (while [ -e "$1" ]; do usleep 20000; done; now >/tmp/gone) &
    watcher=$!
    (until grep -q "^$2" /tmp/err 2>/dev/null; do usleep 20000; done; now >/tmp/reported) &
    reporter=$!
}

# Ends the watchers; the times they noted in $gone and $reported ("none" when not).
unwatch() {
    i=0
    while [ ! -e /tmp/gone ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
    # The reporter looks every 20 ms: a message written just before sorbel-cli ended is noted
    # at its next look, so it is given up to 2 s more before it is stopped.
    i=0
    while [ ! -e /tmp/reported ] && [ $i -lt 20 ]; do usleep 100000; i=$((i + 1)); done
    kill $watcher $reporter 2>/dev/null
    gone=$(cat /tmp/gone 2>/dev/null || echo none)
    reported=$(cat /tmp/reported 2>/dev/null || echo none)
}

cmd_download() {
    dev=$(resolve "$1") || { say "result error=no-device-for-$1"; return; }
    baud=$2
    shift 2
    check=no
    extra=""
    cli_options=""
    for word in "$@"; do
        case $word in
        check) check=yes ;;
        join) cli_options=--join ;;
        file=*) image=/${word#file=} ;;
        esac
    done
    if [ $check = yes ]; then
        case $dev in /dev/ttyUSB*) echo 16 >/sys/class/tty/${dev#/dev/}/device/latency_timer ;; esac
        before=$(latency "$dev")
    fi
    start_cli "$baud" "$dev"
    if [ $check = yes ]; then
        if await_line /tmp/out "Ready @" $cli; then
            lines=$(sorbel-vm-lines $cli "$dev" 2>&1 | tr ' ' ',')
            held=$(latency "$dev")
            still=$(kill -0 $cli 2>/dev/null && echo yes || echo no)
        else
            lines=none held=none still=no
        fi
    fi
    finish_cli
    cli_options=""
    image=/sample.hex
    if [ $check = yes ]; then
        extra="lines=$lines held_while_checked=$still latency_before=$before"
        extra="$extra latency_held=$held latency_after=$(latency "$dev")"
    fi
    show_output
    say "result device=$dev exit=$status seconds=$seconds $extra"
}

# A download whose reset is OPTION VALUE (--reset=dtr --reset-ms 1500, or --reset-sequence
# TEXT): the modem lines read back from the driver in the reset's wait (300 ms after the
# prompt line that begins with PROMPT) and after the identification.
reset_lines() {
    dev=$(resolve "$1") || { say "result error=no-device-for-$1"; return; }
    baud=$2 prompt=$3
    shift 3
    rm -f /tmp/out /tmp/err
    started=$(now)
    sorbel-cli -p "$dev" -b "$baud" "$@" --run /sample.hex >/tmp/out 2>/tmp/err &
    cli=$!
    during=none after=none
    if await_line /tmp/out "$prompt" $cli; then
        usleep 300000
        during=$(sorbel-vm-lines $cli "$dev" 2>&1 | tr ' ' ',')
    fi
    if await_line /tmp/out "received." $cli; then
        after=$(sorbel-vm-lines $cli "$dev" 2>&1 | tr ' ' ',')
    fi
    finish_cli
    show_output
    say "result device=$dev exit=$status seconds=$seconds during=$during after=$after"
}

cmd_reset() {
    reset_lines "$1" "$2" "Resetting the board through" --reset="$3" --reset-ms 1500
}

cmd_reset_sequence() {
    reset_lines "$1" "$2" "Resetting the board with" --reset-sequence "$3"
}

cmd_unplug() {
    dev=$(resolve "$1") || { say "result error=no-device-for-$1"; return; }
    start_cli "$2" "$dev"
    watch_gone "$dev" "Reading of serial communication has problem."
    await_line /tmp/out "Downloading" $cli && say "unplug $1"
    finish_cli
    unwatch
    message=$(grep -c "Reading of serial communication has problem." /tmp/err)
    locks=$(grep -c FLOCK /proc/locks)
    show_output
    say "result device=$dev exit=$status seconds=$seconds gone_at=$gone" \
        "reported_at=$reported exit_at=$ended read_failure_messages=$message locks_left=$locks"
}

cmd_gang() {
    baud=$1
    unplugged=$2
    shift 2
    devs=""
    for port in "$@"; do
        dev=$(resolve "$port") || { say "result error=no-device-for-$port"; return; }
        devs="$devs $dev"
        [ "$port" = "$unplugged" ] && gone_dev=$dev
    done
    start_cli "$baud" $devs
    watch_gone "$gone_dev" "$gone_dev: Reading of serial communication has problem."
    await_line /tmp/out "^$gone_dev: Downloading" $cli && say "unplug $unplugged"
    # Once the lost port has been reported, its lock must be gone while the others go on.
    i=0
    while [ ! -e /tmp/reported ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
    usleep 300000
    locks=$(grep -c FLOCK /proc/locks)
    running=$(kill -0 $cli 2>/dev/null && echo yes || echo no)
    finish_cli
    unwatch
    show_output
    rows=""
    for dev in $devs; do
        # "/dev/ttyS1    ok    4656    5.5" -> "ok_4656_5.5"
        row=$(grep "^ *$dev " /tmp/out | tail -1 | awk '{$1=""; print}' | tr -s ' ' |
            sed 's/^ //; s/ /_/g')
        rows="$rows ${dev#/dev/}=${row:-none}"
    done
    say "result exit=$status seconds=$seconds gone_device=$gone_dev gone_at=$gone" \
        "reported_at=$reported locks_after_report=$locks still_running=$running$rows"
}

cmd_list() {
    for port in "$@"; do
        resolve "$port" >/dev/null || { say "result error=no-device-for-$port"; return; }
    done
    sorbel-cli --list-ports >/tmp/out 2>/tmp/err
    status=$?
    sed 's/^/@@ list /' /tmp/out
    sed 's/^/@@ err /' /tmp/err
    say "result exit=$status"
}

say ready
while read -r command args; do
    case $command in
    list) cmd_list $args ;;
    download) cmd_download $args ;;
    unplug) cmd_unplug $args ;;
    reset) cmd_reset $args ;;
    reset-sequence) cmd_reset_sequence $args ;;
    gang) cmd_gang $args ;;
    off) break ;;
    "") ;;
    *) say "result error=unknown-command-$command" ;;
    esac
done
poweroff -f
