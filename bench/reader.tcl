# Reader channel benchmark: reading one large archived file through a reader
# channel against reading the same bytes from a plain file, in the same run.
#
#   tclsh bench/reader.tcl BUILD_DIR ?sizeMiB?
#
# The archive holds the file as pages of 64 KiB, compression none, and is
# opened read-only with a cache of 8 pages. Two figures, each a ratio of the
# reader's time to the plain file's, each the best of 3 runs:
#   sequential  read in reads of 64 KiB from start to end
#   random      seek to a random offset and read 4 KiB, the same offsets for both
# sizeMiB (default 256) sets the file's size. The temporary files are removed
# at the end.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/reader.tcl BUILD_DIR ?sizeMiB?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
set sizeMiB [expr {[llength $argv] > 1 ? [lindex $argv 1] : 256}]

set pageSize 65536
set pageCount [expr {$sizeMiB * 1048576 / $pageSize}]
set fileSize [expr {$pageCount * $pageSize}]
set randomReads 20000
set randomSize 4096

set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set dir [file join $tmp pakvol-bench-reader-[pid]]
file mkdir $dir
set plainPath [file join $dir plain.bin]
set archivePath [file join $dir archive.pak]

# Microseconds taken by a script, run once at global level.
proc micros {script} {
    set t0 [clock microseconds]
    uplevel #0 $script
    return [expr {[clock microseconds] - $t0}]
}

# The best of n runs of a script, in microseconds.
proc best {n script} {
    set t [micros $script]
    for {set i 1} {$i < $n} {incr i} {
        set t [expr {min($t, [micros $script])}]
    }
    return $t
}

# Page i: a pseudo-random block whose first 8 bytes are the page number, so
# that no two pages are equal and none is stored once for several.
proc makeBlock {} {
    set x 12345
    set words {}
    for {set i 0} {$i < $::pageSize / 4} {incr i} {
        set x [expr {($x * 1103515245 + 12345) & 0xffffffff}]
        lappend words $x
    }
    return [binary format I* $words]
}

proc writeFiles {} {
    set block [string range [makeBlock] 8 end]
    set f [open $::plainPath wb]
    set h [::pakvol::pages -compression none $::archivePath]
    set ::chunks {}
    for {set i 0} {$i < $::pageCount} {incr i} {
        set page [binary format W $i]$block
        puts -nonewline $f $page
        lappend ::chunks [$h add $page] 0 $::pageSize
    }
    close $f
    $h close
    $h delete
}

proc readAll {c} {
    while {[string length [read $c 65536]]} {}
}

proc sequentialPlain {} {
    set f [open $::plainPath rb]
    readAll $f
    close $f
}

proc openReader {} {
    set c [::pakvol::readerchannel $::pages $::chunks]
    fconfigure $c -translation binary
    return $c
}

proc sequentialReader {} {
    set c [openReader]
    readAll $c
    close $c
}

proc randomReads {c} {
    foreach offset $::offsets {
        seek $c $offset
        read $c $::randomSize
    }
}

proc checkSameBytes {} {
    set f [open $::plainPath rb]
    set c [openReader]
    foreach offset [lrange $::offsets 0 99] {
        seek $f $offset
        seek $c $offset
        if {[read $f $::randomSize] ne [read $c $::randomSize]} {
            error "reader and plain file differ at $offset"
        }
    }
    close $c
    close $f
}

try {
    puts "writing $sizeMiB MiB as $pageCount pages of $pageSize bytes ..."
    set usWrite [micros writeFiles]
    set ::pages [::pakvol::pages -readonly -cachesize 8 $archivePath]

    set x 99
    set offsets {}
    for {set i 0} {$i < $randomReads} {incr i} {
        set x [expr {($x * 6364136223846793005 + 1442695040888963407) & 0xffffffffffff}]
        lappend offsets [expr {($x >> 8) % ($fileSize - $randomSize + 1)}]
    }
    checkSameBytes

    set usSeqPlain [best 3 sequentialPlain]
    set usSeqReader [best 3 sequentialReader]

    set f [open $plainPath rb]
    set usRandPlain [best 3 [list randomReads $f]]
    close $f
    set c [openReader]
    set usRandReader [best 3 [list randomReads $c]]
    close $c

    set mib [expr {double($fileSize) / 1048576}]
    puts [format "write (plain file + archive, once): %.1f s" [expr {$usWrite / 1e6}]]
    puts [format "%-12s %16s %16s %8s" "" plain reader ratio]
    puts [format "%-12s %10.0f MiB/s %10.0f MiB/s %8.2f" sequential \
        [expr {$mib / ($usSeqPlain / 1e6)}] [expr {$mib / ($usSeqReader / 1e6)}] \
        [expr {double($usSeqReader) / $usSeqPlain}]]
    puts [format "%-12s %8.2f us/read %8.2f us/read %8.2f" "random 4K" \
        [expr {double($usRandPlain) / $randomReads}] \
        [expr {double($usRandReader) / $randomReads}] \
        [expr {double($usRandReader) / $usRandPlain}]]
    $::pages delete
} finally {
    file delete -force $dir
}
