# Packs a directory into an archive and reads it back: the whole road of a
# file system driver, writing, closing, reopening and reading.
#
#   tclsh examples/pack.tcl BUILD_DIR ?DIR?
#
# Every directory and regular file below DIR (default: Tcl's own script
# library) goes into a new archive with zlib compression: each file is cut
# into pages of 64 KiB (identical pages are stored once) and recorded with its
# modification time and chunk list in an index, whose export is stored as the
# archive's index blob before the archive is closed. The archive is then
# reopened read-only, the index rebuilt from the stored blob, and every file
# read through a reader channel and compared with its source. Prints a short
# summary and exits 1 when the check fails. The archive is written to a
# temporary folder and removed at the end.

if {[llength $argv] < 1 || [llength $argv] > 2} {
    puts stderr "usage: tclsh examples/pack.tcl BUILD_DIR ?DIR?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
set source [file normalize [expr {[llength $argv] > 1 ? [lindex $argv 1] : [info library]}]]

set pageSize 65536

# Directories and regular files below dir, sorted, outermost first, links not
# followed. Appends full paths to the lists named dirsVar and filesVar.
proc treeBelow {dir dirsVar filesVar} {
    upvar 1 $dirsVar dirs $filesVar files
    foreach path [lsort [glob -nocomplain -directory $dir * .*]] {
        if {[file tail $path] in {. ..}} continue
        if {[file type $path] eq "directory"} {
            lappend dirs $path
            treeBelow $path dirs files
        } elseif {[file type $path] eq "file" && [file readable $path]} {
            lappend files $path
        }
    }
}

# The index path of a full path below the source directory.
proc indexPath {path} {
    return [file join {*}[lrange [file split $path] [llength [file split $::source]] end]]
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

set dirs {}
set files {}
treeBelow $source dirs files
set bad {}

# Write: pages for the bytes, index entries for the tree.
set pages [::pakvol::pages -compression zlib $archive]
set index [::pakvol::fsindex]
set added 0
foreach path $dirs {
    if {[catch {$index set [indexPath $path] [file mtime $path]} err]} {
        lappend bad "[indexPath $path] ($err)"
    }
}
foreach path $files {
    set data [readFile $path]
    set chunks {}
    # An empty file still gets its (empty) page.
    for {set at 0} {$at < [string length $data] || $at == 0} {incr at $pageSize} {
        set piece [string range $data $at [expr {$at + $pageSize - 1}]]
        lappend chunks [$pages add $piece] 0 [string length $piece]
        incr added
    }
    if {[catch {$index set [indexPath $path] [file mtime $path] $chunks} err]} {
        lappend bad "[indexPath $path] ($err)"
    }
}
set stored [$pages length]
$pages index [$index export]
set archiveBytes [$pages close]
$pages delete
$index delete

# Read: reopen, rebuild the index from the stored blob, read every file back.
set pages [::pakvol::pages -readonly -cachesize 16 $archive]
set index [::pakvol::fsindex [$pages index]]
foreach path $files {
    if {[catch {$index get [indexPath $path]} entry]} {
        lappend bad "[indexPath $path] (not in the index)"
        continue
    }
    lassign $entry mtime size chunks
    set data [readFile $path]
    if {$mtime != [file mtime $path] || $size != [string length $data]} {
        lappend bad "[indexPath $path] (mtime or size)"
        continue
    }
    set channel [::pakvol::readerchannel $pages $chunks]
    fconfigure $channel -translation binary
    if {[catch {read $channel} got] || $got ne $data} {
        lappend bad "[indexPath $path] (bytes)"
    }
    close $channel
}
foreach path $dirs {
    if {[catch {$index list [indexPath $path]}]} {
        lappend bad "[indexPath $path] (directory not in the index)"
    }
}
set reopened [$pages length]
$index delete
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
