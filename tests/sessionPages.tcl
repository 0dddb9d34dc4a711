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
