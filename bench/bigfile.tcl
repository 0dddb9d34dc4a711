# Benchmark of one very large file through the mount: written, read back
# through the mount, and read back through the tool, with the peak memory of
# each process against its own start (the highest so far, at each step).
#
#   tclsh bench/bigfile.tcl BUILD_DIR ?gigabytes? ?-compression none|zlib? ?-keep?
#
# The file (default 5 GB, that is 5 * 10^9 bytes, past 4 GiB) is made of
# 64 KiB blocks that all differ, written with puts through a channel of the
# mount. Its CRC-32 is compared after each read. Peak memory is the process's
# VmHWM (Linux) minus its value before the first write; the archive and its
# folder are removed at the end unless -keep is given.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/bigfile.tcl BUILD_DIR ?gigabytes? ?-compression none|zlib? ?-keep?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set gigabytes 5
if {[llength $argv] > 1 && [string is double -strict [lindex $argv 1]]} {
    set gigabytes [lindex $argv 1]
}
set compression none
if {[set i [lsearch -exact $argv -compression]] >= 0} {
    set compression [lindex $argv $i+1]
}
set keep [expr {"-keep" in $argv}]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol

proc peak {} {
    set f [open /proc/self/status]
    set status [read $f]
    close $f
    regexp {VmHWM:\s+(\d+) kB} $status -> kb
    expr {$kb * 1024}
}

proc block {i} {
    string repeat [format %-16s "block $i"] 4096
}

proc mb {bytes} {
    format %.1f [expr {$bytes / 1048576.0}]
}

set size [expr {wide($gigabytes * 1e9)}]
set blocks [expr {$size / 65536}]
set size [expr {$blocks * 65536}]
set dir [file join [file dirname [file normalize [info script]]] .. bigfile-scratch-[pid]]
file mkdir $dir
set archive [file join $dir big.pkv]
set mnt [file join $dir mnt]

try {
    set start [peak]
    vfs::pakvol::Mount $archive $mnt -compression $compression
    set t0 [clock milliseconds]
    set f [open $mnt/big wb]
    set crc 0
    for {set i 0} {$i < $blocks} {incr i} {
        set b [block $i]
        set crc [zlib crc32 $b $crc]
        puts -nonewline $f $b
    }
    close $f
    vfs::pakvol::Unmount $mnt
    set writeMs [expr {[clock milliseconds] - $t0}]
    set writePeak [expr {[peak] - $start}]

    vfs::pakvol::Mount $archive $mnt -readonly
    set t0 [clock milliseconds]
    set stat [file size $mnt/big]
    set f [open $mnt/big rb]
    set back 0
    while {[string length [set piece [read $f 65536]]]} {
        set back [zlib crc32 $piece $back]
    }
    close $f
    vfs::pakvol::Unmount $mnt
    set readMs [expr {[clock milliseconds] - $t0}]
    set readPeak [expr {[peak] - $start}]

    # The tool, in a process of its own; its peak is read from /proc/PID while
    # it runs is not portable, so it reports through GNU time when present.
    set tool [file join $buildDir pakvol]
    set t0 [clock milliseconds]
    set timeCmd {}
    if {[file executable /usr/bin/time]} {
        set timeCmd [list /usr/bin/time -f %M -o [file join $dir tool.peak]]
    }
    set pipe [open |[list {*}$timeCmd [info nameofexecutable] $tool cat $archive big] rb]
    set viaTool 0
    set toolBytes 0
    while {[string length [set piece [read $pipe 65536]]]} {
        set viaTool [zlib crc32 $piece $viaTool]
        incr toolBytes [string length $piece]
    }
    close $pipe
    set toolMs [expr {[clock milliseconds] - $t0}]
    set toolPeak ?
    if {[file exists [file join $dir tool.peak]]} {
        set f [open [file join $dir tool.peak]]
        set toolPeak "[mb [expr {[string trim [read $f]] * 1024}]] MB (whole process)"
        close $f
    }

    puts [format "file: %s bytes (%.2f GiB), compression %s, archive %s bytes" \
              $size [expr {$size / 1073741824.0}] $compression [file size $archive]]
    puts [format "%-28s %10s %10s %s" step seconds MB/s "peak memory growth"]
    foreach {step ms grow} [list "write through the mount" $writeMs "[mb $writePeak] MB" \
                                "read through the mount" $readMs "[mb $readPeak] MB" \
                                "read through the tool (cat)" $toolMs $toolPeak] {
        puts [format "%-28s %10.1f %10.1f %s" $step [expr {$ms / 1000.0}] \
                  [expr {$size / 1048576.0 / max($ms, 1) * 1000}] $grow]
    }
    puts "size by stat: $stat; CRC through the mount: [expr {$back == $crc ? "same" : "DIFFERENT"}];\
        through the tool: [expr {$viaTool == $crc && $toolBytes == $size ? "same" : "DIFFERENT"}]"
} finally {
    if {!$keep} {
        file delete -force $dir
    }
}
