# An archive larger than 4 GiB: written with compression none, closed,
# reopened, its last pages read back and its sizes checked, so that every
# offset is known to be 64-bit. Not part of CI (it writes about 4.3 GB).
#   tclsh bench/bigarchive.tcl BUILD_DIR ?SCRATCH_DIR?
set build [file normalize [lindex $argv 0]]
set scratch [expr {[llength $argv] > 1 ? [lindex $argv 1] : "/tmp"}]
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol::c

set path [file join $scratch pakvol-big-[pid].pkv]
set pageSize 65536
set pages [expr {(4 * 1024 * 1024 * 1024 + 300 * 1024 * 1024) / $pageSize}]
set head [string repeat "head" 256]
set fill [string repeat [binary format c* {1 2 3 4 5 6 7 8}] [expr {$pageSize / 8 - 2}]]

# Page i: its number twice, then filler, so that no two pages are equal.
proc page {i} {
    return [binary format WW $i $i]$::fill
}

set f [open $path wb]
puts -nonewline $f $head
close $f
set failures 0
proc check {what ok} {
    puts [format "%-58s %s" $what [expr {$ok ? "ok" : "FAILED"}]]
    if {!$ok} {incr ::failures}
}

set t0 [clock milliseconds]
set h [::pakvol::pages -compression none $path]
for {set i 0} {$i < $pages} {incr i} {
    if {[$h add [page $i]] != $i} {error "page $i got another number"}
}
set filesize [$h filesize]
set end [$h close]
$h delete
set t1 [clock milliseconds]
puts "wrote $pages pages, [expr {$end / 1048576}] MiB, in [expr {($t1 - $t0) / 1000.0}] s"

check "end offset beyond 4 GiB" [expr {$end > 4294967296}]
check "end offset is the file's size" [expr {$end == [file size $path]}]
check "pages region ends where the tables start" \
    [expr {$filesize == [string length $head] + $pages * ($pageSize + 1)}]

set t0 [clock milliseconds]
set h [::pakvol::pages -readonly $path]
check "reopened in [expr {[clock milliseconds] - $t0}] ms with every page" [expr {[$h length] == $pages}]
check "data offset is the head's length" [expr {[$h dataoffset] == [string length $head]}]
check "filesize after reopening" [expr {[$h filesize] == $filesize}]
foreach i [list 0 [expr {$pages / 2}] [expr {$pages - 2}] [expr {$pages - 1}]] {
    check "page $i reads back" [expr {[$h get $i] eq [page $i]}]
}
check "head reads back" [expr {[$h gethead] eq $head}]
set tailSize [expr {$end - [string length $head]}]
check "tail of $tailSize bytes is refused, not a crash" \
    [expr {[catch {$h gettail} msg] && $msg eq "Unable to retrieve tail data"}]
check "adding an existing page finds it" [expr {[catch {$h add [page [expr {$pages - 1}]]} n] == 0 && $n == $pages - 1}]
$h delete
file delete $path
puts "[expr {$failures ? "FAILED" : "all checks passed"}]"
exit [expr {$failures > 0}]
