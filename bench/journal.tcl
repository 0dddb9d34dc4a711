# What finding and checking the rollback journal costs an open, and what a
# write session pays for its journal and marker.
#
#   tclsh bench/journal.tcl BUILD_DIR ?rounds?
#
# Figures, each the median of `rounds` (default 2000) timings, in
# microseconds, on an archive of 200 pages of 1 KiB in a folder of the
# temporary directory:
#   open ro          a read-only open and delete, no journal there
#   open rw          a read-write open and delete, no journal there
#   open ro journal  a read-only open of an archive whose writer crashed
#                    mid-session: the journal found, checked, read
#   session          a read-write open, one page added, commit, delete
#                    (rounds / 10 of them: each pays the syncs)
# The temporary files are removed at the end.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/journal.tcl BUILD_DIR ?rounds?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
set rounds [expr {[llength $argv] > 1 ? [lindex $argv 1] : 2000}]

set dir [file join [pwd] pakvol-bench-journal-[pid]]
file mkdir $dir
set archive [file join $dir a.pkv]
set h [::pakvol::pages -compression none $archive]
for {set i 0} {$i < 200} {incr i} {$h add [string repeat "page $i " 128]}
$h index "bench"
$h delete

proc median {script count} {
    set times {}
    for {set i 0} {$i < $count} {incr i} {
        lappend times [lindex [time {uplevel 1 $script}] 0]
    }
    lindex [lsort -real $times] [expr {$count / 2}]
}

set ro [median {[::pakvol::pages -readonly $archive] delete} $rounds]
set rw [median {[::pakvol::pages $archive] delete} $rounds]
set n 0
set session [median {
    set w [::pakvol::pages -compression none $archive]
    $w add "session page [incr n]"
    $w commit
    $w delete
} [expr {max(1, $rounds / 10)}]]

# A crashed session: a child process adds a page and dies.
set crashed [file join $dir c.pkv]
file copy $archive $crashed
set script [file join $dir writer.tcl]
set f [open $script w]
puts $f [list set auto_path $auto_path]
puts $f "package require vfs::pakvol::c"
puts $f [list set h [list ::pakvol::pages -compression none $crashed]]
puts $f {set h [{*}$h]; $h add [string repeat x 5000]; exec kill -KILL [pid]}
close $f
catch {exec [info nameofexecutable] $script}
set roJournal [median {[::pakvol::pages -readonly $crashed] delete} $rounds]

puts [format "open ro          %8.1f us" $ro]
puts [format "open rw          %8.1f us" $rw]
puts [format "open ro journal  %8.1f us" $roJournal]
puts [format "session          %8.1f us" $session]
file delete -force $dir
