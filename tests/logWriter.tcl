# A mount that keeps a log open in a process of its own, for the tests of
# what a kill or a signal leaves of it:
#   tclsh logWriter.tcl BUILD ARCHIVE LINES EVERY HOW
# Mounts ARCHIVE read-write, writes closed.txt (closed, not committed), then
# opens app.log with "a", line buffered, and writes logLine 1 .. LINES to it,
# with vfs::pakvol::Commit after every EVERY lines (0: never), printing
# "committed k" after each. HOW after the lines:
#   wait  prints "wrote LINES" and waits in the event loop
#   more  prints "wrote LINES" and goes on writing lines without end
lassign $argv build archive lines every how
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol
source [file join [file dirname [info script]] logLines.tcl]
set mnt /pakvol-logwriter-[pid]
vfs::pakvol::Mount $archive $mnt
set f [open $mnt/closed.txt w]
puts -nonewline $f [logLine 0]
close $f
set log [open $mnt/app.log a]
chan configure $log -buffering line
for {set k 1} {$k <= $lines} {incr k} {
    puts -nonewline $log [logLine $k]
    if {$every > 0 && $k % $every == 0} {
        vfs::pakvol::Commit $mnt
        puts "committed $k"
        flush stdout
    }
}
puts "wrote $lines"
flush stdout
if {$how eq "more"} {
    while {1} {
        puts -nonewline $log [logLine $k]
        incr k
    }
}
vwait forever
