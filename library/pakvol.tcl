# vfs::pakvol -- mounts a pakvol archive as a Tcl filesystem, on tclvfs.
#
#   vfs::pakvol::Mount archive mountpoint ?-option value ...?
#   vfs::pakvol::Unmount mountpoint          (vfs::unmount works as well)
#
# The compiled core (package vfs::pakvol::c) knows pages, an index tree and
# reader channels; this file turns them into a filesystem. Each mount holds one
# pages handle (the archive file) and one index handle (its directory tree,
# imported from the archive's index blob).
#
# How file data is laid out:
#  - A file larger than -smallfilesize is cut into pages of -pagesize bytes;
#    each is added to the store, which keeps identical pages once.
#  - Files up to -smallfilesize, and the last piece of a larger file when it is
#    that small, are appended to a shared buffer that becomes one page when it
#    would outgrow -pagesize, and at unmount or exit. Until then their chunks
#    name the page -1, which only this driver ever sees: reads of such files
#    are served from the buffer. Identical small pieces written in one mount
#    share one chunk (a content map keyed by length and CRC, confirmed byte for
#    byte).
#  - The archive never frees a page: deleting or overwriting a file leaves its
#    bytes in the archive, and a small file's bytes stay in its shared page.
#
# When data reaches the disk: pages are written to the archive as they are
# added, but the tables that describe them and the index are written only when
# the archive is closed, at unmount or exit. See the README for what a crash
# loses and how -aside keeps the base archive untouched.

package require Tcl 8.6
package require vfs 1.4
package require vfs::pakvol::c 1.3

namespace eval ::vfs::pakvol {
    # Version of the layout this driver writes into the index metadata
    # (pakvol.format); an archive of a later format is refused, since its
    # files may be laid out in ways this driver cannot read.
    variable formatVersion 1

    # Page number of the shared small-file buffer that is not yet a page.
    variable pendingPage -1

    # Option table: name -> {default kind}. Kinds: flag, int (with bounds),
    # wide, list, string, and the enumerations.
    variable optionTable {
        -aside             {{} string}
        -cachesize         {64 {int 0 256}}
        -compresscommand   {{} list}
        -compression       {zlib {enum none zlib custom}}
        -decompresscommand {{} list}
        -endoffset         {{} wide}
        -hash              {md5 {enum md5 crc32}}
        -pagesize          {262144 {int 1 1073741824}}
        -readonly          {0 flag}
        -smallfilesize     {32768 {int 0 1073741824}}
    }

    # POSIX error numbers as the host C library has them: tclvfs turns the
    # number back into the host's error name and message, and its own table
    # uses BSD numbers, which differ from Linux and Windows above 34.
    variable errno
    array set errno [array get ::vfs::posix]
    switch -glob -- $::tcl_platform(os) {
        Linux* {array set errno {ENAMETOOLONG 36 ENOTEMPTY 39}}
        Windows* {array set errno {ENAMETOOLONG 38 ENOTEMPTY 41}}
    }

    # Per mount, keyed "$id,field": archive, files (the files it opened, each
    # with a flag for writing), mountpoint, pages, index, writable, pagesize,
    # small, dirty, pending (the shared buffer), pendingKeys (content map keys
    # naming the buffer), dev, inodes (counter).
    variable S
    # Mount point (normalized) -> id, in mount order.
    variable mounted {}
    variable mountSeq 0
    # "$id,$path" -> 1 for files whose chunks may name the pending page.
    variable pendingAt
    # "$id,$length,$crc" -> {page offset} of a small piece stored this mount.
    variable content
    # "$id,$path" -> inode number handed out by stat.
    variable ino
    # Channels open on a mount: "$id,$channel" -> reader | memory.
    variable chans
    # Memory channels: "$token,field" -> buf, pos, id, path, store, orphan,
    # channel, timer, events.
    variable mem
    variable memSeq 0
}

# The core calls this to make page digests when a pages handle's hash kind is
# crc32; it wants a signed 32-bit integer.
proc ::pakvol::getCRC32 {data} {
    set crc [zlib crc32 $data]
    expr {$crc >= 0x80000000 ? $crc - 0x100000000 : $crc}
}

# ---------------------------------------------------------------------------
# Mounting and unmounting
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::Mount {args} {
    variable mounted
    if {[llength $args] < 2} {
        return -code error "wrong # args: should be \"vfs::pakvol::Mount\
            archive mountpoint ?-option value ...?\""
    }
    lassign $args archive mountpoint
    set opts [ParseOptions [lrange $args 2 end]]
    set mountpoint [file normalize $mountpoint]
    if {[dict exists $mounted $mountpoint]
            || ![catch {::vfs::filesystem info $mountpoint}]} {
        return -code error "mount point \"$mountpoint\" is already mounted"
    }
    set aside [dict get $opts -aside]
    set baseReadonly [dict get $opts baseReadonly]
    CheckInUse $archive [expr {!$baseReadonly}]
    if {$aside ne ""} {
        CheckInUse $aside 1
    }
    set isNew [CheckArchive $archive $opts $baseReadonly]
    if {$aside ne ""} {
        set isNew [CheckArchive $aside [dict replace $opts -endoffset {}] 0]
    }
    set pages [OpenPages $archive $opts $baseReadonly]
    if {[catch {OpenIndex $pages $archive} index opt]} {
        $pages delete
        return -options $opt $index
    }

    set id [NewMount $archive $mountpoint $pages $index $opts $isNew]
    ::vfs::filesystem mount $mountpoint [list ::vfs::pakvol::Handler $id]
    ::vfs::RegisterMount $mountpoint [list ::vfs::pakvol::UnmountCallback]
    dict set mounted $mountpoint $id
    InstallExitHandler
    return $mountpoint
}

# The driver's record of a new mount; returns its id.
proc ::vfs::pakvol::NewMount {archive mountpoint pages index opts isNew} {
    variable S
    variable mountSeq
    set id [incr mountSeq]
    set aside [dict get $opts -aside]
    set S($id,archive) $archive
    set S($id,files) [list [list [file normalize $archive] [expr {![dict get $opts baseReadonly]}]]]
    if {$aside ne ""} {
        lappend S($id,files) [list [file normalize $aside] 1]
    }
    set S($id,mountpoint) $mountpoint
    set S($id,pages) $pages
    set S($id,index) $index
    set S($id,writable) [dict get $opts writable]
    set S($id,small) [dict get $opts -smallfilesize]
    set S($id,pagesize) [dict get $opts -pagesize]
    if {![dict get $opts -pagesizeGiven]} {
        # Files of an existing archive keep the page size it was made with.
        set recorded [$index getmetadata pakvol.pagesize {}]
        if {[string is integer -strict $recorded]
                && $recorded >= 1 && $recorded <= 1073741824} {
            set S($id,pagesize) $recorded
        }
    }
    if {$S($id,small) > $S($id,pagesize)} {
        set S($id,small) $S($id,pagesize)
    }
    set S($id,dirty) $isNew
    set S($id,pending) {}
    set S($id,pendingKeys) {}
    set S($id,inodes) 0
    # A device number of its own, so that no file of a mount is taken for a
    # native file with the same inode number.
    set S($id,dev) [expr {0x70760000 + $id}]
    if {$isNew} {
        $index setmtime {} [clock seconds]
    }
    return $id
}

proc ::vfs::pakvol::Unmount {mountpoint} {
    variable mounted
    set mountpoint [file normalize $mountpoint]
    if {![dict exists $mounted $mountpoint]} {
        return -code error "\"$mountpoint\" is not a mounted pakvol archive"
    }
    # vfs::unmount must not find the mount any more.
    unset -nocomplain ::vfs::_unmountCmd($mountpoint)
    Teardown [dict get $mounted $mountpoint]
}

# Called by vfs::unmount, which forgets its own record afterwards, unless
# this fails: the mount is gone all the same, so the record goes here then.
proc ::vfs::pakvol::UnmountCallback {mountpoint} {
    variable mounted
    if {![dict exists $mounted $mountpoint]} {
        return -code error "\"$mountpoint\" is not a mounted pakvol archive"
    }
    if {[catch {Teardown [dict get $mounted $mountpoint]} msg opts]} {
        unset -nocomplain ::vfs::_unmountCmd($mountpoint)
        return -options $opts $msg
    }
}

# Unmounts everything, newest first (an archive may live inside an older
# mount). Used at exit, where errors can only be told on stderr.
proc ::vfs::pakvol::UnmountAll {} {
    variable mounted
    foreach mountpoint [lreverse [dict keys $mounted]] {
        if {[catch {Unmount $mountpoint} msg]} {
            catch {puts stderr "vfs::pakvol: unmounting \"$mountpoint\": $msg"}
        }
    }
}

# Tcl has no exit hook for scripts; wrapping exit covers both an explicit exit
# and the end of a tclsh script, which tclsh ends by calling exit.
proc ::vfs::pakvol::InstallExitHandler {} {
    if {[info commands ::vfs::pakvol::PreviousExit] ne ""} {
        return
    }
    rename ::exit ::vfs::pakvol::PreviousExit
    proc ::exit {{returnCode 0}} {
        ::vfs::pakvol::UnmountAll
        tailcall ::vfs::pakvol::PreviousExit $returnCode
    }
}

# Ends a mount: no new calls reach the handler, open channels are closed (the
# written ones store their data), the shared buffer becomes a page, the index
# is exported into the archive and the archive closed. Every step runs even
# when an earlier one failed; the failures are reported together at the end.
proc ::vfs::pakvol::Teardown {id} {
    variable S
    variable mounted
    variable chans
    set errors {}
    dict unset mounted $S($id,mountpoint)
    catch {::vfs::filesystem unmount $S($id,mountpoint)}

    set stuck 0
    foreach key [array names chans $id,*] {
        set chan [string range $key [string length $id,] end]
        set kind $chans($key)
        if {[catch {close $chan} msg]} {
            if {![info exists chans($key)]} {
                lappend errors $msg
            } elseif {$kind eq "reader"} {
                # Not reachable from this interpreter: the channel may still
                # read from the pages handle, which must then stay alive.
                incr stuck
            } else {
                DisownMemChan $chan
            }
        }
        unset -nocomplain chans($key)
    }
    if {$S($id,writable) && $S($id,dirty)} {
        if {[catch {Flush $id; ExportIndex $id} msg]} {
            lappend errors $msg
        }
    }
    set pages $S($id,pages)
    if {[catch {$pages close} msg]
            || (!$stuck && [catch {$pages delete} msg])} {
        lappend errors "couldn't close \"$S($id,archive)\": $msg"
    }
    $S($id,index) delete
    Forget $id
    if {[llength $errors]} {
        return -code error [join $errors \n]
    }
}

proc ::vfs::pakvol::ExportIndex {id} {
    variable S
    variable formatVersion
    set index $S($id,index)
    $index setmetadata pakvol.format $formatVersion
    $index setmetadata pakvol.pagesize $S($id,pagesize)
    $S($id,pages) index [$index export]
}

# Drops everything the driver kept for a mount.
proc ::vfs::pakvol::Forget {id} {
    variable S
    foreach var {pendingAt content ino chans} {
        variable $var
        array unset $var $id,*
    }
    array unset S $id,*
}

# ---------------------------------------------------------------------------
# Options and opening the archive
# ---------------------------------------------------------------------------

# Returns a dict of every option, defaults filled in, plus -pagesizeGiven,
# baseReadonly (the archive file is only read) and writable (the mount takes
# changes).
proc ::vfs::pakvol::ParseOptions {words} {
    variable optionTable
    set opts [dict map {name entry} $optionTable {lindex $entry 0}]
    dict set opts -pagesizeGiven 0
    set names [lsort [dict keys $optionTable]]
    for {set i 0} {$i < [llength $words]} {incr i} {
        set name [::tcl::prefix match -message option $names [lindex $words $i]]
        set kind [lindex [dict get $optionTable $name] 1]
        if {$kind eq "flag"} {
            dict set opts $name 1
            continue
        }
        if {[incr i] >= [llength $words]} {
            return -code error "missing value for option \"$name\""
        }
        dict set opts $name [CheckValue $name $kind [lindex $words $i]]
        if {$name eq "-pagesize"} {
            dict set opts -pagesizeGiven 1
        }
    }
    if {[dict get $opts -compression] eq "custom"
            && ![llength [dict get $opts -compresscommand]]} {
        return -code error "-compression custom needs -compresscommand"
    }
    # With an aside file the base archive is only read; changes go to the
    # aside, so the mount is writable unless -readonly stands alone.
    set aside [expr {[dict get $opts -aside] ne ""}]
    dict set opts baseReadonly [expr {[dict get $opts -readonly] || $aside}]
    dict set opts writable [expr {![dict get $opts -readonly] || $aside}]
    return $opts
}

proc ::vfs::pakvol::CheckValue {name kind value} {
    switch -- [lindex $kind 0] {
        int {
            lassign $kind - low high
            if {![string is integer -strict $value]
                    || $value < $low || $value > $high} {
                return -code error "bad value \"$value\" for $name:\
                    must be an integer from $low to $high"
            }
            return [expr {$value}]
        }
        wide {
            if {![string is wideinteger -strict $value] || $value < 0} {
                return -code error "bad value \"$value\" for $name:\
                    must be a file offset"
            }
            return $value
        }
        list {
            if {![string is list $value]} {
                return -code error "bad value for $name: must be a list"
            }
            return $value
        }
        enum {
            return [::tcl::prefix match -message [string range $name 1 end] \
                        [lrange $kind 1 end] $value]
        }
        default {
            return $value
        }
    }
}

# Two pages handles on one file do not know of each other: a file may be
# open in several mounts only while none of them writes it.
proc ::vfs::pakvol::CheckInUse {file writing} {
    variable S
    variable mounted
    set file [file normalize $file]
    dict for {mountpoint id} $mounted {
        foreach used $S($id,files) {
            lassign $used name written
            if {$name eq $file && ($writing || $written)} {
                return -code error "\"$file\" is already in use by the\
                    mount at \"$mountpoint\""
            }
        }
    }
}

# Looks at the file before a pages handle is made, so that a refused mount
# writes nothing: a pages handle opened read-write on a file holding no
# archive starts a new one, which it writes when deleted. Returns 1 when the
# mount starts a new archive, 0 when it opens an existing one; raises an error
# for a read-only mount of a file without an archive, and for a damaged
# archive in either mode.
proc ::vfs::pakvol::CheckArchive {archive opts readonly} {
    set found [FindTrailer $archive [dict get $opts -endoffset]]
    if {$found eq ""} {
        if {!$readonly} {
            return 1
        }
        if {![file exists $archive]} {
            return -code error "couldn't open \"$archive\": no such file or directory"
        }
        return -code error "\"$archive\" holds no pakvol archive"
    }
    # The trailer's signature is there: the archive must load, or the mount
    # would hide it behind a new, empty one.
    set probe [list ::pakvol::pages -readonly]
    foreach opt {-endoffset -decompresscommand} {
        if {[dict get $opts $opt] ne ""} {
            lappend probe $opt [dict get $opts $opt]
        }
    }
    if {[catch {{*}$probe $archive} handle]} {
        if {$found == 255 && ![llength [dict get $opts -decompresscommand]]} {
            return -code error "\"$archive\" uses custom compression:\
                -decompresscommand is needed to read it"
        }
        return -code error "\"$archive\" holds a damaged pakvol archive:\
            its tables or its index cannot be read"
    }
    $handle delete
    return 0
}

# The compression code of the trailer that the pages store would find (at
# -endoffset, or the last signature in the file's final 4096 bytes), or the
# empty string when there is none. Reads at most 4096 bytes.
proc ::vfs::pakvol::FindTrailer {archive endOffset} {
    set signature PKV0002
    if {[catch {open $archive rb} f]} {
        return {}
    }
    try {
        seek $f 0 end
        set size [tell $f]
        if {$endOffset eq ""} {
            set start [expr {max(0, $size - 4096)}]
            seek $f $start
            set pos [string last $signature [read $f 4096]]
            if {$pos < 0} {
                return {}
            }
            set endOffset [expr {$start + $pos + 7}]
        }
        if {$endOffset < 16 || $endOffset > $size} {
            return {}
        }
        seek $f [expr {$endOffset - 16}]
        set trailer [read $f 16]
        if {[string range $trailer 9 15] ne $signature} {
            return {}
        }
        binary scan [string index $trailer 8] cu code
        return $code
    } finally {
        close $f
    }
}

proc ::vfs::pakvol::OpenPages {archive opts readonly} {
    set cmd [list ::pakvol::pages -cachesize [dict get $opts -cachesize] \
                 -compression [dict get $opts -compression]]
    if {$readonly} {
        lappend cmd -readonly
    }
    foreach opt {-endoffset -compresscommand -decompresscommand} {
        if {[dict get $opts $opt] ne ""} {
            lappend cmd $opt [dict get $opts $opt]
        }
    }
    if {[catch {{*}$cmd $archive} pages]} {
        return -code error "couldn't open \"$archive\" as a pakvol archive"
    }
    if {[dict get $opts -aside] ne ""} {
        if {[catch {$pages aside [dict get $opts -aside]}]} {
            $pages delete
            return -code error "couldn't open aside file \"[dict get $opts -aside]\""
        }
    }
    $pages hash [dict get $opts -hash]
    return $pages
}

# The index handle of an opened archive: imported from its index blob, or new
# when the blob is empty.
proc ::vfs::pakvol::OpenIndex {pages archive} {
    variable formatVersion
    set blob [$pages index]
    if {[string length $blob] == 0} {
        return [::pakvol::fsindex]
    }
    if {[catch {::pakvol::fsindex $blob} index]} {
        return -code error "\"$archive\" holds a damaged pakvol archive:\
            its index blob is not an index"
    }
    set format [$index getmetadata pakvol.format 1]
    if {![string is integer -strict $format] || $format > $formatVersion} {
        $index delete
        return -code error "\"$archive\" is a pakvol archive of format\
            $format, which this driver (format $formatVersion) cannot read"
    }
    return $index
}

# ---------------------------------------------------------------------------
# The filesystem handler: tclvfs calls it with the operation, the mount point,
# the path relative to it ("" for the mount point itself) and the path as the
# caller named it.
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::Handler {id op root relative actualpath args} {
    switch -exact -- $op {
        stat             {Stat $id $relative}
        access           {Access $id $relative {*}$args}
        matchindirectory {Match $id $relative $actualpath {*}$args}
        open             {Open $id $relative {*}$args}
        createdirectory  {CreateDirectory $id $relative}
        removedirectory  {RemoveDirectory $id $relative {*}$args}
        deletefile       {DeleteFile $id $relative}
        fileattributes   {FileAttributes $id $relative {*}$args}
        utime            {Utime $id $relative {*}$args}
        default          {Posix EINVAL}
    }
}

proc ::vfs::pakvol::Posix {name} {
    variable errno
    ::vfs::filesystem posixerror $errno($name)
}

# The index entry at a path: {mtime} for a directory, {mtime size chunks} for
# a file. A missing path raises ENOENT, or ENOTDIR when a file stands where a
# directory is needed, as the native filesystem does.
proc ::vfs::pakvol::Entry {id path} {
    variable S
    if {[catch {$S($id,index) get $path} entry]} {
        MissingError $id $path
    }
    return $entry
}

proc ::vfs::pakvol::MissingError {id path} {
    variable S
    set parent [Parent $path]
    while {$parent ne ""} {
        if {![catch {$S($id,index) get $parent} entry]} {
            Posix [expr {[llength $entry] == 1 ? "ENOENT" : "ENOTDIR"}]
        }
        set parent [Parent $parent]
    }
    Posix ENOENT
}

# The parent of a relative path ("" is the mount point). String work, since
# file dirname would take a leading ~ for a user's home.
proc ::vfs::pakvol::Parent {path} {
    set slash [string last / $path]
    if {$slash < 0} {
        return {}
    }
    string range $path 0 [expr {$slash - 1}]
}

proc ::vfs::pakvol::Writable {id} {
    variable S
    if {!$S($id,writable)} {
        Posix EROFS
    }
}

# A path where something new may be created: its parent is an existing
# directory and its name fits the index.
proc ::vfs::pakvol::CheckCreate {id path} {
    set parent [Entry $id [Parent $path]]
    if {[llength $parent] != 1} {
        Posix ENOTDIR
    }
    set name [string range $path [string last / $path]+1 end]
    if {[string length [encoding convertto utf-8 $name]] > 255} {
        Posix ENAMETOOLONG
    }
}

# A change of a directory's children changes its time, as on disk.
proc ::vfs::pakvol::Touch {id path} {
    variable S
    $S($id,index) setmtime [Parent $path] [clock seconds]
    set S($id,dirty) 1
}

proc ::vfs::pakvol::Stat {id path} {
    variable S
    variable ino
    set entry [Entry $id $path]
    if {![info exists ino($id,$path)]} {
        set ino($id,$path) [incr S($id,inodes)]
    }
    set mtime [lindex $entry 0]
    if {[llength $entry] == 1} {
        set type directory
        set mode 040755
        set size 0
    } else {
        set type file
        set mode 0100644
        set size [lindex $entry 1]
    }
    list dev $S($id,dev) ino $ino($id,$path) mode $mode nlink 1 uid 0 gid 0 \
        size $size atime $mtime mtime $mtime ctime $mtime type $type
}

# Mode bits: 1 execute, 2 write, 4 read. Files hold no execute permission.
proc ::vfs::pakvol::Access {id path mode} {
    set entry [Entry $id $path]
    if {$mode & 2} {
        Writable $id
    }
    if {($mode & 1) && [llength $entry] != 1} {
        Posix EACCES
    }
    return 1
}

# Glob support. An empty pattern asks whether the path itself exists; else the
# directory's children matching the pattern are listed. The type mask has
# 4 for directories and 16 for files (0: anything). tclvfs passes no "hidden"
# flag, so * matches names starting with a dot as well: a directory copy out
# of the archive then keeps its dot files.
proc ::vfs::pakvol::Match {id path actualpath pattern types} {
    variable S
    set wantDirs [expr {$types == 0 || ($types & 4) != 0}]
    set wantFiles [expr {$types == 0 || ($types & 16) != 0}]
    set index $S($id,index)
    if {$pattern eq ""} {
        if {[catch {$index get $path} entry]} {
            return {}
        }
        if {[llength $entry] == 1 ? $wantDirs : $wantFiles} {
            return [list $actualpath]
        }
        return {}
    }
    if {[catch {$index list $path} names]} {
        return {}
    }
    # Sorted, which is the order in which a directory copy writes the files:
    # reading a tree in listing order then meets the files of one shared
    # page together, while it is in the page cache.
    set names [lsort $names]
    set prefix [expr {$path eq "" ? "" : "$path/"}]
    set result {}
    foreach name $names {
        # A name starting with ~ below the top comes back from the index as
        # ./~name, the way the path splitter keeps it from meaning a home.
        if {[string match ./~* $name]} {
            set name [string range $name 2 end]
        }
        if {![string match $pattern $name]} {
            continue
        }
        if {!($wantDirs && $wantFiles)} {
            set isDir [expr {[llength [$index get $prefix$name]] == 1}]
            if {$isDir ? !$wantDirs : !$wantFiles} {
                continue
            }
        }
        if {[string index $name 0] eq "~"} {
            set name ./$name
        }
        lappend result [file join $actualpath $name]
    }
    return $result
}

proc ::vfs::pakvol::CreateDirectory {id path} {
    variable S
    Writable $id
    if {![catch {$S($id,index) get $path}]} {
        Posix EEXIST
    }
    CheckCreate $id $path
    $S($id,index) set $path [clock seconds]
    Touch $id $path
}

proc ::vfs::pakvol::RemoveDirectory {id path recursive} {
    variable S
    Writable $id
    set entry [Entry $id $path]
    if {[llength $entry] != 1} {
        Posix ENOTDIR
    }
    if {$path eq ""} {
        Posix EBUSY
    }
    set index $S($id,index)
    if {[llength [$index list $path]]} {
        if {!$recursive} {
            Posix ENOTEMPTY
        }
        # Setting a directory over a directory replaces it by an empty one,
        # which drops the whole subtree at once.
        $index set $path [lindex $entry 0]
        OrphanWriters $id $path/
    }
    $index unset $path
    Touch $id $path
}

proc ::vfs::pakvol::DeleteFile {id path} {
    variable S
    Writable $id
    set entry [Entry $id $path]
    if {[llength $entry] == 1} {
        Posix EISDIR
    }
    $S($id,index) unset $path
    OrphanWriters $id $path
    Touch $id $path
}

proc ::vfs::pakvol::Utime {id path atime mtime} {
    variable S
    Writable $id
    Entry $id $path
    $S($id,index) setmtime $path $mtime
    set S($id,dirty) 1
}

# The one attribute that makes sense here: -permissions, as stat reports them.
# The index keeps no permissions, so they cannot be set.
proc ::vfs::pakvol::FileAttributes {id path args} {
    set entry [Entry $id $path]
    switch -- [llength $args] {
        0 {return [list -permissions]}
        1 {
            if {[llength $entry] == 1} {
                return 00755
            }
            return 00644
        }
        default {
            Writable $id
            Posix EPERM
        }
    }
}

# ---------------------------------------------------------------------------
# Opening files
# ---------------------------------------------------------------------------

# tclvfs names the access mode "" or r (read), w, w+ (truncate), a, a+
# (keep the content; it also gives a+ for r+). It seeks to the end itself
# after opening for append.
proc ::vfs::pakvol::Open {id path mode permissions} {
    switch -exact -- $mode {
        "" - r {return [OpenRead $id $path]}
        w - w+ {return [OpenWrite $id $path $mode 1]}
        a - a+ {return [OpenWrite $id $path $mode 0]}
        default {Posix EINVAL}
    }
}

proc ::vfs::pakvol::OpenRead {id path} {
    variable S
    variable chans
    variable pendingPage
    set entry [Entry $id $path]
    if {[llength $entry] == 1} {
        Posix EISDIR
    }
    set chunks [lindex $entry 2]
    foreach {page offset size} $chunks {
        if {$page == $pendingPage} {
            if {[catch {FileBytes $id $chunks} data]} {
                Posix EIO
            }
            return [list [MemChan $id $path read $data 0]]
        }
    }
    set chan [::pakvol::readerchannel $S($id,pages) $chunks]
    fconfigure $chan -blocking 1
    set chans($id,$chan) reader
    return [list $chan [list ::vfs::pakvol::ReaderClosed $id $chan]]
}

proc ::vfs::pakvol::ReaderClosed {id chan} {
    variable chans
    unset -nocomplain chans($id,$chan)
}

proc ::vfs::pakvol::OpenWrite {id path mode truncate} {
    variable S
    Writable $id
    set index $S($id,index)
    set data {}
    if {[catch {$index get $path} entry]} {
        CheckCreate $id $path
        $index set $path [clock seconds] {}
        Touch $id $path
    } elseif {[llength $entry] == 1} {
        Posix EISDIR
    } elseif {$truncate} {
        # Truncated at open, as on disk; the content comes at close.
        $index set $path [clock seconds] {}
        set S($id,dirty) 1
    } elseif {[catch {FileBytes $id [lindex $entry 2]} data]} {
        Posix EIO
    }
    set access [expr {[string index $mode end] eq "+" ? {read write} : {write}}]
    return [list [MemChan $id $path $access $data 1]]
}

# The bytes of a file, from its chunk list.
proc ::vfs::pakvol::FileBytes {id chunks} {
    variable S
    set data {}
    foreach {page offset size} $chunks {
        append data [ChunkBytes $id $page $offset $size]
    }
    return $data
}

proc ::vfs::pakvol::ChunkBytes {id page offset size} {
    variable S
    variable pendingPage
    if {$page == $pendingPage} {
        set bytes $S($id,pending)
    } else {
        set bytes [$S($id,pages) get $page]
    }
    string range $bytes $offset [expr {$offset + $size - 1}]
}

# ---------------------------------------------------------------------------
# Storing files
# ---------------------------------------------------------------------------

# Records a file's new content: its chunk list and the time of the change.
proc ::vfs::pakvol::Store {id path data} {
    variable S
    variable pendingAt
    set chunks [Chunks $id $data]
    set index $S($id,index)
    if {[catch {$index set $path [clock seconds] $chunks}]} {
        set why [expr {[catch {$index get $path}] ? "its directory no longer exists"
                       : "a directory has taken its place"}]
        return -code error "couldn't store \"[file join $S($id,mountpoint) $path]\": $why"
    }
    if {[lsearch -exact $chunks $::vfs::pakvol::pendingPage] >= 0} {
        set pendingAt($id,$path) 1
    }
    set S($id,dirty) 1
}

# A file's chunk list. At most one piece of a file, its last, goes into the
# shared buffer: a flush while the chunks are made would otherwise leave
# earlier pieces naming a buffer that is gone, before the file is in the index
# where Flush could find them.
proc ::vfs::pakvol::Chunks {id data} {
    variable S
    set length [string length $data]
    if {$length <= $S($id,small)} {
        return [expr {$length ? [Pack $id $data] : {}}]
    }
    set pageSize $S($id,pagesize)
    set chunks {}
    for {set offset 0} {$offset < $length} {incr offset $pageSize} {
        set piece [string range $data $offset [expr {$offset + $pageSize - 1}]]
        set size [string length $piece]
        if {$size < $pageSize && $size <= $S($id,small)} {
            lappend chunks {*}[Pack $id $piece]
        } else {
            lappend chunks [AddPage $id $piece] 0 $size
        }
    }
    return $chunks
}

proc ::vfs::pakvol::AddPage {id data} {
    variable S
    if {[catch {$S($id,pages) add $data} page]} {
        return -code error "couldn't add a page to \"$S($id,archive)\": $page"
    }
    return $page
}

# Puts a small piece into the shared buffer, or finds the same bytes already
# stored in this mount. Returns its chunk.
proc ::vfs::pakvol::Pack {id data} {
    variable S
    variable content
    variable pendingPage
    set size [string length $data]
    set key $id,$size,[zlib crc32 $data]
    if {[info exists content($key)]} {
        lassign $content($key) page offset
        if {[string equal [ChunkBytes $id $page $offset $size] $data]} {
            return [list $page $offset $size]
        }
    }
    if {[string length $S($id,pending)] + $size > $S($id,pagesize)} {
        Flush $id
    }
    set offset [string length $S($id,pending)]
    append S($id,pending) $data
    if {![info exists content($key)]} {
        set content($key) [list $pendingPage $offset]
        lappend S($id,pendingKeys) $key
    }
    return [list $pendingPage $offset $size]
}

# Makes the shared buffer a page and gives its number to every chunk that
# named the buffer, in the index and in the content map.
proc ::vfs::pakvol::Flush {id} {
    variable S
    variable pendingAt
    variable content
    variable pendingPage
    if {$S($id,pending) eq ""} {
        return
    }
    set page [AddPage $id $S($id,pending)]
    set S($id,pending) {}
    set index $S($id,index)
    set skip [string length $id,]
    foreach key [array names pendingAt $id,*] {
        unset pendingAt($key)
        set path [string range $key $skip end]
        # The path may have been deleted or replaced since; only a file whose
        # chunks still name the buffer is changed.
        if {[catch {$index get $path} entry] || [llength $entry] != 3} {
            continue
        }
        lassign $entry mtime size chunks
        set changed 0
        set patched {}
        foreach {p offset n} $chunks {
            if {$p == $pendingPage} {
                set p $page
                set changed 1
            }
            lappend patched $p $offset $n
        }
        if {$changed} {
            $index set $path $mtime $patched
        }
    }
    foreach key $S($id,pendingKeys) {
        lset content($key) 0 $page
    }
    set S($id,pendingKeys) {}
    set S($id,dirty) 1
}

# Writers of a deleted file (or of files below a removed directory, with a
# prefix ending in /) store nothing at close, as a deleted file stays deleted.
proc ::vfs::pakvol::OrphanWriters {id path} {
    variable mem
    foreach key [array names mem *,id] {
        set token [string range $key 0 end-3]
        if {$mem($key) == $id && $mem($token,store)
                && ($mem($token,path) eq $path
                    || ([string index $path end] eq "/"
                        && [string first $path $mem($token,path)] == 0))} {
            set mem($token,orphan) 1
        }
    }
}

# ---------------------------------------------------------------------------
# Memory channels: files opened for writing (stored at close), and files that
# lie partly in the shared buffer (read from a copy of their bytes).
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::MemChan {id path access data store} {
    variable mem
    variable memSeq
    variable chans
    set token m[incr memSeq]
    array set mem [list $token,buf $data $token,pos 0 $token,id $id \
                       $token,path $path $token,store $store $token,orphan 0 \
                       $token,detached 0 \
                       $token,timer {} $token,events {}]
    set chan [chan create $access [list ::vfs::pakvol::MemHandler $token]]
    set mem($token,channel) $chan
    set chans($id,$chan) memory
    return $chan
}

# A channel left open after its mount ended stores nothing when closed.
proc ::vfs::pakvol::DisownMemChan {chan} {
    variable mem
    foreach key [array names mem *,channel] {
        if {$mem($key) eq $chan} {
            set mem([string range $key 0 end-8],detached) 1
        }
    }
}

proc ::vfs::pakvol::MemHandler {token op chan args} {
    variable mem
    switch -exact -- $op {
        initialize {
            return {initialize finalize watch read write seek}
        }
        read {
            set pos $mem($token,pos)
            set bytes [string range $mem($token,buf) $pos [expr {$pos + [lindex $args 0] - 1}]]
            incr mem($token,pos) [string length $bytes]
            return $bytes
        }
        write {
            MemWrite $token [lindex $args 0]
        }
        seek {
            lassign $args offset base
            switch -exact -- $base {
                current {incr offset $mem($token,pos)}
                end {incr offset [string length $mem($token,buf)]}
            }
            if {$offset < 0} {
                return -code error "invalid argument"
            }
            return [set mem($token,pos) $offset]
        }
        watch {
            set mem($token,events) [lindex $args 0]
            MemNotify $token
        }
        finalize {
            MemFinalize $token
        }
    }
}

proc ::vfs::pakvol::MemWrite {token data} {
    variable mem
    set pos $mem($token,pos)
    set length [string length $mem($token,buf)]
    set count [string length $data]
    if {$pos > $length} {
        # A write past the end fills the gap with zero bytes, as on disk.
        append mem($token,buf) [binary format x[expr {$pos - $length}]]
        set length $pos
    }
    if {$pos == $length} {
        append mem($token,buf) $data
    } else {
        set buf [string range $mem($token,buf) 0 [expr {$pos - 1}]]
        append buf $data [string range $mem($token,buf) [expr {$pos + $count}] end]
        set mem($token,buf) $buf
    }
    incr mem($token,pos) $count
    return $count
}

# Memory is always ready: while events are watched, they are posted every few
# milliseconds, as a file channel is always readable and writable.
proc ::vfs::pakvol::MemNotify {token} {
    variable mem
    after cancel $mem($token,timer)
    set mem($token,timer) {}
    if {[llength $mem($token,events)]} {
        set mem($token,timer) [after 5 [list ::vfs::pakvol::MemPost $token]]
    }
}

proc ::vfs::pakvol::MemPost {token} {
    variable mem
    if {![info exists mem($token,timer)]} {
        return
    }
    set mem($token,timer) {}
    set events $mem($token,events)
    # Posting may run handlers that close the channel; schedule first.
    MemNotify $token
    chan postevent $mem($token,channel) $events
}

proc ::vfs::pakvol::MemFinalize {token} {
    variable mem
    variable chans
    variable S
    after cancel $mem($token,timer)
    set id $mem($token,id)
    set path $mem($token,path)
    set data $mem($token,buf)
    set store [expr {$mem($token,store) && !$mem($token,orphan)}]
    set detached $mem($token,detached)
    unset -nocomplain chans($id,$mem($token,channel))
    array unset mem $token,*
    if {$store && $detached} {
        return -code error "couldn't store \"$path\": its archive was\
            unmounted while the file was open"
    }
    if {$store} {
        Store $id $path $data
    }
}

package provide vfs::pakvol 1.3
