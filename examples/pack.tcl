# Packs a directory's files into an archive of pages, then checks it.
#
#   tclsh examples/pack.tcl BUILD_DIR ?DIR?
#
# Every regular file below DIR (default: Tcl's own script library) is cut into
# pages of 64 KiB and added to a new archive with zlib compression; identical
# pages are stored once. The archive is closed, reopened read-only, and every
# page of every file is fetched and compared with the source bytes. Prints a
# short summary and exits 1 when the check fails. The archive is written to a
# temporary folder and removed at the end.

if {[llength $argv] < 1 || [llength $argv] > 2} {
    puts stderr "usage: tclsh examples/pack.tcl BUILD_DIR ?DIR?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c 1.3
set source [file normalize [expr {[llength $argv] > 1 ? [lindex $argv 1] : [info library]}]]

set pageSize 65536

# Regular files below dir, sorted, links not followed.
proc filesBelow {dir} {
    set out {}
    foreach path [lsort [glob -nocomplain -directory $dir *]] {
        if {[file type $path] eq "directory"} {
            lappend out {*}[filesBelow $path]
        } elseif {[file type $path] eq "file" && [file readable $path]} {
            lappend out $path
        }
    }
    return $out
}

proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set archive [file join $tmp pakvol-pack-[pid].pak]
file delete $archive

# Pack: each file becomes a list of page numbers.
set pages [::pakvol::pages -compression zlib $archive]
set files [filesBelow $source]
set added 0
set chunks [dict create]
foreach path $files {
    set data [readFile $path]
    set numbers {}
    for {set at 0} {$at < [string length $data] || $at == 0} {incr at $pageSize} {
        lappend numbers [$pages add [string range $data $at [expr {$at + $pageSize - 1}]]]
        incr added
    }
    dict set chunks $path $numbers
}
set stored [$pages length]
set archiveBytes [$pages close]
$pages delete

# Check: reopen read-only and compare every page with its source bytes.
set pages [::pakvol::pages -readonly -cachesize 16 $archive]
set bad {}
dict for {path numbers} $chunks {
    set data [readFile $path]
    set at 0
    foreach n $numbers {
        if {[catch {$pages get $n} page] ||
                $page ne [string range $data $at [expr {$at + $pageSize - 1}]]} {
            lappend bad $path
            break
        }
        incr at $pageSize
    }
}
set reopened [$pages length]
$pages delete
file delete $archive
if {$reopened != $stored} {lappend bad "(page count $reopened, expected $stored)"}

set sourceBytes 0
foreach path $files {incr sourceBytes [file size $path]}
puts "source:          $source"
puts "files:           [llength $files] ($sourceBytes bytes)"
puts "pages:           $added added, $stored stored"
puts "duplicate pages: [expr {$added - $stored}]"
puts "archive bytes:   $archiveBytes"
if {[llength $bad]} {
    puts "check:           FAILED ([llength $bad]: [lrange $bad 0 4])"
    exit 1
}
puts "check:           OK"
