# Line k of the test logs (logWriter.tcl): 69 bytes with its newline.
proc logLine {k} {
    format "%08d 2026-12-25T07:00:00Z worker-03 request served in 12 ms: ok.\n" $k
}

# How many whole lines, from line 1 on, data holds; -1 when it holds
# anything else (a wrong line, a piece of one).
proc logLinesHeld {data} {
    set length [string length [logLine 1]]
    set count [expr {[string length $data] / $length}]
    if {$count * $length != [string length $data]} {
        return -1
    }
    for {set k 1} {$k <= $count} {incr k} {
        if {[string range $data [expr {($k - 1) * $length}] [expr {$k * $length - 1}]] ne [logLine $k]} {
            return -1
        }
    }
    return $count
}
