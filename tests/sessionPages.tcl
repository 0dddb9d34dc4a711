# The pages that round r of a test write session adds (sessionWriter.tcl):
# distinct for every round and position, of several sizes.
proc sessionPages {r} {
    set pages {}
    foreach {i size} {0 300 1 2000 2 17} {
        set seed "round $r page $i "
        lappend pages [string range [string repeat $seed [expr {$size / [string length $seed] + 1}]] 0 $size-1]
    }
    return $pages
}

# The bytes of file k that a test mount writes (mountWriter.tcl): a small
# file and larger ones that take pages of their own.
proc mountFile {k} {
    set size [expr {$k % 2 ? 100 * $k : 70000 + 1000 * $k}]
    set seed "file $k "
    return [string range [string repeat $seed [expr {$size / [string length $seed] + 1}]] 0 $size-1]
}

# Kills the processes of a command channel with SIGKILL and returns once they
# are gone, and with them every lock they held.
proc killWriter {chan} {
    if {[catch {pid $chan} pids]} return
    catch {exec kill -KILL {*}$pids}
    catch {close $chan}
    foreach p $pids {
        for {set i 0} {$i < 500 && ![catch {exec kill -0 $p}]} {incr i} {after 10}
    }
}

# Sends the signals to the process of a command channel (a second apart
# when several), then reads what it prints until it ends. Returns its
# output, trimmed, and how it ended: the signal's name, or "exit 0". A
# process that has not ended after 60 s is killed (SIGKILL), so that a case
# fails rather than hangs.
proc signalAndWait {chan signals} {
    set pid [pid $chan]
    foreach signal $signals {
        exec kill -$signal $pid
        after 300
    }
    chan configure $chan -blocking 0
    set out {}
    set deadline [expr {[clock milliseconds] + 60000}]
    while {![eof $chan] && [clock milliseconds] < $deadline} {
        append out [read $chan]
        after 10
    }
    if {![eof $chan]} {
        exec kill -KILL $pid
    }
    chan configure $chan -blocking 1
    set how "exit 0"
    if {[catch {close $chan} msg opt]} {
        set code [dict get $opt -errorcode]
        set how [expr {[lindex $code 0] eq "CHILDKILLED" ? [lindex $code 2] : $code}]
    }
    list [string trim $out] $how
}
