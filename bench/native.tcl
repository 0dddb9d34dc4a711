# What a mount costs native paths: a process that loaded the package and
# holds a mount elsewhere against one that never loaded it, each operation
# timed in processes of its own that take turns (never, mounted, never, ...)
# so that load from elsewhere falls on both sides alike:
#
#   tclsh bench/native.tcl BUILD_DIR ?rounds?
#
# The operations, on a folder of 1000 native files: glob of the folder (100
# times), file normalize (20000 paths, each a string of its own), open w and
# open r of a native file (1000 each, closed at once), file stat and file
# exists (20000 each). Prints the median and the spread (min..max) of the
# rounds in ms, and the ratio of the medians.

set script [file normalize [info script]]

proc timed {body} {
    set t0 [clock microseconds]
    uplevel 1 $body
    expr {[clock microseconds] - $t0}
}

proc work {task dir} {
    switch -- $task {
        glob {timed {for {set i 0} {$i < 100} {incr i} {glob -directory $dir *}}}
        normalize {timed {for {set i 0} {$i < 20000} {incr i} {file normalize $dir/f[expr {$i % 1000}]}}}
        openw {timed {for {set i 0} {$i < 1000} {incr i} {close [open $dir/w$i w]}}}
        openr {timed {for {set i 0} {$i < 1000} {incr i} {close [open $dir/f$i r]}}}
        stat {timed {for {set i 0} {$i < 20000} {incr i} {file stat $dir/f[expr {$i % 1000}] s}}}
        exists {timed {for {set i 0} {$i < 20000} {incr i} {file exists $dir/f[expr {$i % 1000}]}}}
    }
}

# Worker: tclsh native.tcl -worker BUILD WORK TASK SIDE; prints microseconds.
if {[lindex $argv 0] eq "-worker"} {
    lassign $argv - build workDir task side
    if {$side eq "mounted"} {
        set ::auto_path [linsert $::auto_path 0 $build]
        package require vfs::pakvol
        vfs::pakvol::Mount $workDir/a-[pid].pkv $workDir/mnt-[pid]
    }
    # Tcl 8 normalizes native paths until it has learnt the current folder,
    # which loading the package makes it learn: both sides learn it first.
    pwd
    work $task $workDir/native
    set us [work $task $workDir/native]
    if {$side eq "mounted"} {vfs::pakvol::Unmount $workDir/mnt-[pid]}
    file delete $workDir/a-[pid].pkv
    puts $us
    exit 0
}

lassign $argv build rounds
if {$build eq ""} {puts stderr "usage: tclsh native.tcl BUILD_DIR ?rounds?"; exit 2}
if {$rounds eq ""} {set rounds 3}
set build [file normalize $build]
set workDir [file normalize [exec mktemp -d /tmp/pakvol-native-XXXXXX]]
try {
    file mkdir $workDir/native
    for {set i 0} {$i < 1000} {incr i} {close [open $workDir/native/f$i w]}
    set exe [info nameofexecutable]
    puts [format "%-10s %22s %22s %7s" op "never (ms)" "mounted (ms)" ratio]
    foreach task {glob normalize openw openr stat exists} {
        set times {never {} mounted {}}
        for {set r 0} {$r < $rounds} {incr r} {
            foreach side {never mounted} {
                dict lappend times $side [exec $exe $script -worker $build $workDir $task $side]
            }
        }
        set row {}
        foreach side {never mounted} {
            set l [lsort -integer [dict get $times $side]]
            set med [lindex $l [expr {[llength $l] / 2}]]
            dict set meds $side $med
            lappend row [format "%.1f (%.1f..%.1f)" [expr {$med / 1e3}] \
                [expr {[lindex $l 0] / 1e3}] [expr {[lindex $l end] / 1e3}]]
        }
        puts [format "%-10s %22s %22s %7.3f" $task {*}$row \
            [expr {double([dict get $meds mounted]) / [dict get $meds never]}]]
    }
} finally {
    file delete -force $workDir
}
