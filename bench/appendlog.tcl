# Benchmark of a log appended to line by line, in a plain folder and in a
# read-write mount, side by side in one run:
#
#   tclsh bench/appendlog.tcl BUILD_DIR ?lines? ?commitEvery?
#
# Each of `lines` (default 10,000) appends opens the log with "a", writes one
# 69-byte line and closes it; the mount commits (vfs::pakvol::Commit) every
# `commitEvery` lines (default 1,000) and is unmounted at the end. Printed:
# the time of each, the log's size and, for the mount, the archive's size and
# page count; then the same log kept open with line buffering (one open, a
# commit every `commitEvery` lines) in the mount.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/appendlog.tcl BUILD_DIR ?lines? ?commitEvery?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set lines [expr {[llength $argv] > 1 ? [lindex $argv 1] : 10000}]
set every [expr {[llength $argv] > 2 ? [lindex $argv 2] : 1000}]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol

set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-appendlog-[pid]]
file mkdir $work

# Line k of the log: 69 bytes with its newline.
proc logLine {k} {
    format "%08d 2026-12-25T07:00:00Z worker-03 request served in 12 ms: ok.\n" $k
}

# Appends `lines` lines to dir/app.log, one open each; runs `commit` every
# `every` lines. Returns the time in seconds.
proc appendLines {dir lines every commit} {
    set t0 [clock microseconds]
    for {set k 1} {$k <= $lines} {incr k} {
        set f [open $dir/app.log a]
        puts -nonewline $f [logLine $k]
        close $f
        if {$k % $every == 0} {
            {*}$commit
        }
    }
    expr {([clock microseconds] - $t0) / 1e6}
}

# The same with the log kept open, line buffered.
proc keepOpen {dir lines every commit} {
    set t0 [clock microseconds]
    set f [open $dir/app.log a]
    chan configure $f -buffering line
    for {set k 1} {$k <= $lines} {incr k} {
        puts -nonewline $f [logLine $k]
        if {$k % $every == 0} {
            {*}$commit
        }
    }
    close $f
    expr {([clock microseconds] - $t0) / 1e6}
}

proc pageCount {archive} {
    set pages [::pakvol::pages -readonly $archive]
    set n [$pages length]
    $pages delete
    return $n
}

try {
    file mkdir $work/plain
    set plainTime [appendLines $work/plain $lines $every list]
    set plainSize [file size $work/plain/app.log]

    set mnt $work/mnt
    set archive $work/log.pkv
    vfs::pakvol::Mount $archive $mnt
    set mountTime [appendLines $mnt $lines $every [list vfs::pakvol::Commit $mnt]]
    set mountLog [file size $mnt/app.log]
    vfs::pakvol::Unmount $mnt

    set openArchive $work/open.pkv
    vfs::pakvol::Mount $openArchive $mnt
    set openTime [keepOpen $mnt $lines $every [list vfs::pakvol::Commit $mnt]]
    set openLog [file size $mnt/app.log]
    vfs::pakvol::Unmount $mnt

    puts [format "%d appends of 69 bytes, a commit every %d" $lines $every]
    puts [format "%-26s %8s %12s %14s %6s" "" seconds "log bytes" "archive bytes" pages]
    puts [format "%-26s %8.2f %12d %14s %6s" "plain folder, open a" $plainTime $plainSize - -]
    puts [format "%-26s %8.2f %12d %14d %6d" "mount, open a" $mountTime $mountLog \
              [file size $archive] [pageCount $archive]]
    puts [format "%-26s %8.2f %12d %14d %6d" "mount, kept open" $openTime $openLog \
              [file size $openArchive] [pageCount $openArchive]]
} finally {
    file delete -force $work
}
