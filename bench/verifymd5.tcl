# What `pakvol verify` costs against md5sum of the same archive, side by side
# in one run: an archive of pages stored uncompressed, as bench/bigarchive.tcl
# writes them (no two pages equal), verified by the tool of each build given,
# and md5sum over the whole file; the ratio is verify's time over md5sum's.
# Not part of CI (it writes MIB mebibytes into the scratch folder).
#
#   tclsh bench/verifymd5.tcl MIB BUILD_DIR ?BUILD_DIR...?
#
# The first build writes the archive; each figure is the best of three runs.

if {[llength $argv] < 2} {
    puts stderr "usage: tclsh bench/verifymd5.tcl MIB BUILD_DIR ?BUILD_DIR...?"
    exit 2
}
set mib [lindex $argv 0]
set builds [lmap dir [lrange $argv 1 end] {file normalize $dir}]
set auto_path [linsert $auto_path 0 [lindex $builds 0]]
package require vfs::pakvol::c
set tclsh [info nameofexecutable]
set scratch [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set path [file join $scratch pakvol-verifymd5-[pid].pkv]

set pageSize 65536
set fill [string repeat [binary format c* {1 2 3 4 5 6 7 8}] [expr {$pageSize / 8 - 2}]]
set h [::pakvol::pages -compression none $path]
for {set i 0} {$i < $mib * 16} {incr i} {
    $h add [binary format WW $i $i]$fill
}
$h close
$h delete

# Seconds of the best of three runs of a command.
proc best {args} {
    set best {}
    for {set round 0} {$round < 3} {incr round} {
        set t0 [clock microseconds]
        exec {*}$args >/dev/null 2>/dev/null
        set t [expr {([clock microseconds] - $t0) / 1e6}]
        if {$best eq "" || $t < $best} {
            set best $t
        }
    }
    return $best
}

try {
    puts "archive: [file size $path] bytes, [expr {$mib * 16}] pages of $pageSize bytes"
    set md5 [best md5sum $path]
    puts [format "%-40s %8.2f s" md5sum $md5]
    foreach build $builds {
        set t [best $tclsh [file join $build pakvol] verify -q $path]
        puts [format "%-40s %8.2f s  %5.2fx md5sum" "verify ([file tail [file dirname $build]]/[file tail $build])" $t [expr {$t / $md5}]]
    }
} finally {
    file delete $path $path-journal
}
