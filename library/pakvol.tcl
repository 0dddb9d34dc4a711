# vfs::pakvol -- mounts a pakvol archive as a Tcl filesystem, on tclvfs.
#
#   vfs::pakvol::Mount archive mountpoint ?-option value ...?
#   vfs::pakvol::Unmount mountpoint          (vfs::unmount works as well)
#   vfs::pakvol::Commit mountpoint           makes what was written durable
#
# The compiled core (package vfs::pakvol::c) knows pages, an index tree and
# reader channels; this package turns them into a filesystem. Each mount holds
# one pages handle (the archive file) and one index handle (its directory tree,
# imported from the archive's index blob).
#
# The package is these files, sourced in this order by pkgIndex.tcl:
#   pakvol.tcl          the mount: options, opening the archive, unmounting,
#                       and the one array that holds a mount's state
#   pakvolHandler.tcl   the filesystem handler tclvfs calls, and opening files
#   pakvolStore.tcl     the store: adding pages, the shared page, flush, the
#                       index
#   pakvolChannels.tcl  open files, stored page by page, and channels on them
#   pakvolAttrs.tcl     modes and symbolic links (the pakvol.attrs item)
#   pakvolCommands.tcl  hooks on Tcl commands for what tclvfs does not pass
#
# How file data is laid out:
#  - A file is cut into pages of -pagesize bytes as it is written; each is
#    added to the store, which keeps identical pages once.
#  - Files up to -smallfilesize, and the last piece of a larger file when it is
#    that small, are appended when the file is closed to a shared buffer that becomes one page when it
#    would outgrow -pagesize, and at unmount or exit. Until then their chunks
#    name the page -1, which only this driver ever sees: reads of such files
#    are served from the buffer. Identical small pieces written in one mount
#    share one chunk (a content map keyed by length and CRC, confirmed byte for
#    byte).
#  - The archive never frees a page: deleting or overwriting a file leaves its
#    bytes in the archive, and a small file's bytes stay in its shared page.
#
# When data reaches the disk: pages are written to the archive as they are
# added, but the tables that describe them and the index are written only at
# a commit: at unmount or exit, by Commit, and with -commit close whenever a
# file written through the mount is closed. A crash leaves the archive as at
# its last commit (the core's rollback journal); see doc/crash.md.

package require Tcl 8.6-
package require vfs 1.4
package require vfs::pakvol::c @PROJECT_VERSION@

namespace eval ::vfs::pakvol {
    # Version of the layout this driver writes into the index metadata
    # (pakvol.format); an archive of a later format is refused, since its
    # files may be laid out in ways this driver cannot read. Format 1 is
    # every archive without zstd pages; 2 marks one that may hold them, which
    # drivers of format 1 refuse rather than fail on every such page.
    variable formatVersion 2
    variable zstdFormat 2

    # The most bytes a mount decodes a page to, unless its -pagesize is
    # larger: what the archive records never raises it.
    variable pageLimit 67108864

    # Page number of the shared small-file buffer that is not yet a page.
    variable pendingPage -1

    # Set while the driver's own commands run (see AsTclError).
    variable posixAsError 0

    # Option table: name -> {default kind}. Kinds: flag, bool, int (with
    # bounds), wide, list, string, and the enumerations.
    variable optionTable {
        -aside             {{} string}
        -bytecache         {67108864 {int 0 2147483647}}
        -cachesize         {256 {int 0 256}}
        -compresscommand   {{} list}
        -commit            {unmount {enum unmount close}}
        -compression       {zlib {enum none zlib custom zstd}}
        -decompresscommand {{} list}
        -driver            {c {enum tclvfs c}}
        -endoffset         {{} wide}
        -hash              {md5 {enum md5 crc32}}
        -level             {0 {int 0 19}}
        -pagesize          {262144 {int 1 1073741824}}
        -readonly          {0 flag}
        -smallfilesize     {32768 {int 0 1073741824}}
        -threads           {-1 {int -1 1024}}
        -verify            {1 bool}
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

    # All that the driver keeps for a mount lives in one array,
    # ::vfs::pakvol::mount$id (procs reach it as M by upvar), so that unsetting
    # it forgets the whole mount. Its keys:
    #   archive, files (the files it opened, each with a flag for writing),
    #   mountpoint, pages, index, writable, pagesize, small, dirty, commit,
    #   pending (the shared buffer), pendingKeys (content map keys naming the
    #   buffer), dev, inodes (counter);
    #   pendingAt,$path -> 1 for files whose chunks may name the pending page;
    #   content,$length,$crc -> {page offset} of a small piece stored this mount;
    #   ino,$path -> inode number handed out by stat;
    #   chan,$channel -> reader, or the token of a channel on an open file;
    #   open,$path, node,$n,*: open files (pakvolChannels.tcl);
    #   mode,$path, link,$path, links: modes and links (pakvolAttrs.tcl).
    # Mount point (normalized) -> id, in mount order.
    variable mounted {}
    # Mounts of the core's filesystem: mount point -> the files they use, as
    # M(files) has them.
    variable nativeFiles {}
    variable mountSeq 0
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
    if {[dict exists $mounted $mountpoint] || $mountpoint in [::pakvol::mount list]
            || ![catch {::vfs::filesystem info $mountpoint}]} {
        return -code error "mount point \"$mountpoint\" is already mounted"
    }
    set aside [dict get $opts -aside]
    set baseReadonly [dict get $opts baseReadonly]
    CheckInUse $archive [expr {!$baseReadonly}]
    if {$aside ne ""} {
        CheckInUse $aside 1
    }
    lassign [OpenPages $archive $opts $baseReadonly] pages isNew baseIdentity
    dict set opts baseIdentity $baseIdentity
    if {[catch {OpenIndex $pages $archive} index opt]} {
        $pages delete
        return -options $opt $index
    }

    if {[dict get $opts -driver] eq "c"} {
        return [MountNative $archive $mountpoint $pages $index $opts $isNew]
    }
    set id [NewMount $archive $mountpoint $pages $index $opts $isNew]
    ::vfs::filesystem mount $mountpoint [list ::vfs::pakvol::Handler $id]
    ::vfs::RegisterMount $mountpoint [list ::vfs::pakvol::UnmountCallback]
    dict set mounted $mountpoint $id
    InstallExitHandler
    InstallSignalHook
    InstallCommandHooks
    return $mountpoint
}

# A mount through the filesystem of the compiled core (-driver c): the
# settings worked out as for a tclvfs mount, then the core takes over the
# pages and index handles. It needs none of the hooks below: commits at exit,
# interpreter deletion and thread exit are the core's.
proc ::vfs::pakvol::MountNative {archive mountpoint pages index opts isNew} {
    variable pageLimit
    set pagesize [dict get $opts -pagesize]
    set limit $pageLimit
    if {[dict get $opts -pagesizeGiven]} {
        set limit [expr {max($limit, $pagesize)}]
    } else {
        set recorded [$index getmetadata pakvol.pagesize {}]
        if {[string is integer -strict $recorded]
                && $recorded >= 1 && $recorded <= 1073741824} {
            set pagesize $recorded
        }
        set pagesize [expr {min($pagesize, $limit)}]
    }
    set largest [LargestPage $index $pagesize]
    if {$largest eq ""} {
        set largest $pagesize
        if {[$pages length] > 0} {
            set largest [expr {max($pagesize, [$pages configure -maxpagesize])}]
        }
    }
    $pages configure -verify [dict get $opts -verify] \
        -maxpagesize [expr {min($largest, $limit)}]
    if {$isNew} {
        $index setmtime {} [clock seconds]
    }
    if {[dict get $opts -aside] ne ""} {
        $index setmetadata pakvol.base [dict get $opts baseIdentity]
    }
    set custom [expr {[dict get $opts -compression] eq "custom"
                      || [llength [dict get $opts -decompresscommand]]}]
    set settings [dict create writable [dict get $opts writable] \
        commitclose [expr {[dict get $opts -commit] eq "close"}] \
        pagesize $pagesize small [expr {min([dict get $opts -smallfilesize], $pagesize)}] \
        maxpagesize $largest zstd [expr {[dict get $opts -compression] eq "zstd"}] \
        isnew $isNew owneronly $custom]
    if {[catch {::pakvol::mount attach $mountpoint $archive $pages $index $settings} msg opt]} {
        catch {$pages delete}
        catch {$index delete}
        return -options $opt $msg
    }
    variable nativeFiles
    set files [list [list [file normalize $archive] [expr {![dict get $opts baseReadonly]}]]]
    if {[dict get $opts -aside] ne ""} {
        lappend files [list [file normalize [dict get $opts -aside]] 1]
    }
    dict set nativeFiles $mountpoint $files
    if {[info commands ::vfs::RegisterMount] ne ""} {
        # So that vfs::unmount ends it too.
        ::vfs::RegisterMount $mountpoint [list ::vfs::pakvol::UnmountCallback]
    }
    InstallSignalHook
    return $mountpoint
}

# Ends a mount of the core's filesystem and forgets the files it used.
proc ::vfs::pakvol::UnmountNative {mountpoint} {
    variable nativeFiles
    dict unset nativeFiles $mountpoint
    ::pakvol::mount unmount $mountpoint
}

# The driver's record of a new mount; returns its id.
proc ::vfs::pakvol::NewMount {archive mountpoint pages index opts isNew} {
    variable mountSeq
    set id [incr mountSeq]
    upvar #0 ::vfs::pakvol::mount$id M
    set aside [dict get $opts -aside]
    set M(archive) $archive
    set M(files) [list [list [file normalize $archive] [expr {![dict get $opts baseReadonly]}]]]
    if {$aside ne ""} {
        lappend M(files) [list [file normalize $aside] 1]
    }
    set M(mountpoint) $mountpoint
    set M(pages) $pages
    set M(index) $index
    set M(writable) [dict get $opts writable]
    set M(commit) [dict get $opts -commit]
    set M(small) [dict get $opts -smallfilesize]
    set M(pagesize) [dict get $opts -pagesize]
    # No page decodes to more than this mount's own bound, whatever the
    # archive records: the core's 64 MiB, or the -pagesize given when larger.
    variable pageLimit
    set limit $pageLimit
    if {[dict get $opts -pagesizeGiven]} {
        set limit [expr {max($limit, $M(pagesize))}]
    } else {
        # Files of an existing archive keep the page size it was made with,
        # within the bound, so that the mount can read what it writes.
        set recorded [$index getmetadata pakvol.pagesize {}]
        if {[string is integer -strict $recorded]
                && $recorded >= 1 && $recorded <= 1073741824} {
            set M(pagesize) $recorded
        }
        set M(pagesize) [expr {min($M(pagesize), $limit)}]
    }
    if {$M(small) > $M(pagesize)} {
        set M(small) $M(pagesize)
    }
    set M(maxpagesize) [LargestPage $index $M(pagesize)]
    if {$M(maxpagesize) eq ""} {
        # Nothing recorded: a new archive gets pages of this mount's size;
        # pages another writer left are held to the core's own limit.
        set M(maxpagesize) $M(pagesize)
        if {[$pages length] > 0} {
            set M(maxpagesize) [expr {max($M(pagesize), [$pages configure -maxpagesize])}]
        }
    }
    # M(maxpagesize) is what the archive may hold and is recorded as it is;
    # the core decodes no page past the mount's bound.
    $pages configure -verify [dict get $opts -verify] \
        -maxpagesize [expr {min($M(maxpagesize), $limit)}]
    # The format this mount records: the archive's, raised by zstd pages.
    set M(format) [$index getmetadata pakvol.format 1]
    set M(compression) [dict get $opts -compression]
    set M(dirty) $isNew
    set M(pending) {}
    set M(pendingKeys) {}
    set M(nodes) {}
    set M(inodes) 0
    # A device number of its own, so that no file of a mount is taken for a
    # native file with the same inode number.
    set M(dev) [expr {0x70760000 + $id}]
    if {$isNew} {
        $index setmtime {} [clock seconds]
    }
    if {$aside ne ""} {
        # The aside records its base, written with its next commit.
        $index setmetadata pakvol.base [dict get $opts baseIdentity]
    }
    LoadAttrs $id
    return $id
}

proc ::vfs::pakvol::Unmount {mountpoint} {
    variable mounted
    set mountpoint [file normalize $mountpoint]
    if {![dict exists $mounted $mountpoint] && $mountpoint in [::pakvol::mount list]} {
        unset -nocomplain ::vfs::_unmountCmd($mountpoint)
        return [UnmountNative $mountpoint]
    }
    if {![dict exists $mounted $mountpoint]} {
        return -code error "\"$mountpoint\" is not a mounted pakvol archive"
    }
    # vfs::unmount must not find the mount any more.
    unset -nocomplain ::vfs::_unmountCmd($mountpoint)
    Teardown [dict get $mounted $mountpoint]
}

# Makes everything written through the mount so far durable, without
# unmounting and without letting go of the archive's writer lock: what files
# still open for writing hold is stored (as far as their channels flushed
# it), the shared buffer becomes a page, the index is exported and the pages
# handle commits.
proc ::vfs::pakvol::Commit {mountpoint} {
    variable mounted
    set mountpoint [file normalize $mountpoint]
    if {![dict exists $mounted $mountpoint] && $mountpoint in [::pakvol::mount list]} {
        return [::pakvol::mount commit $mountpoint]
    }
    if {![dict exists $mounted $mountpoint]} {
        return -code error "\"$mountpoint\" is not a mounted pakvol archive"
    }
    CommitMount [dict get $mounted $mountpoint]
}

# Called by vfs::unmount, which forgets its own record afterwards, unless
# this fails: the mount is gone all the same, so the record goes here then.
proc ::vfs::pakvol::UnmountCallback {mountpoint} {
    variable mounted
    if {![dict exists $mounted $mountpoint] && $mountpoint in [::pakvol::mount list]} {
        return [UnmountNative $mountpoint]
    }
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

# A signal that asks the process to end (SIGTERM, SIGINT, SIGHUP) first
# commits every read-write mount, with what files still open hold, and then
# takes its course (::pakvol::signalhook): so a process ended that way loses
# nothing that its channels flushed. Channels are not flushed here: the hook
# may run while one is amid a write whose bytes it still holds (its handler
# returned, the channel has not taken the count yet), and would write them
# twice. The hook is the interpreter's one; a script that set its own keeps
# it.
proc ::vfs::pakvol::InstallSignalHook {} {
    if {[::pakvol::signalhook] eq ""} {
        ::pakvol::signalhook ::vfs::pakvol::AtSignal
    }
}

# The hook runs at a safe point of the interpreter, which may lie inside the
# driver's own code (a write half done, a flush whose chunks are not all
# renumbered yet): the commit then waits until the outermost call of the
# driver running has returned (a variable of its frame goes with it), and
# the signal with it.
proc ::vfs::pakvol::AtSignal {signal} {
    for {set level 1} {$level < [info level]} {incr level} {
        if {[uplevel #$level {namespace current}] eq "::vfs::pakvol"} {
            upvar #$level vfsPakvolSignal guard
            set guard $signal
            trace add variable guard unset [list ::vfs::pakvol::AfterBusy $signal]
            return -code break
        }
    }
    CommitAll $signal
}

proc ::vfs::pakvol::AfterBusy {signal args} {
    CommitAll $signal
    ::pakvol::signalhook -proceed
}

# Commits every read-write mount, newest first. Errors go to stderr.
proc ::vfs::pakvol::CommitAll {signal} {
    variable mounted
    foreach mountpoint [::pakvol::mount list] {
        if {[catch {::pakvol::mount commit $mountpoint} msg]} {
            catch {puts stderr "vfs::pakvol: committing \"$mountpoint\" at $signal: $msg"}
        }
    }
    foreach mountpoint [lreverse [dict keys $mounted]] {
        if {[catch {CommitMount [dict get $mounted $mountpoint]} msg]} {
            catch {puts stderr "vfs::pakvol: committing \"$mountpoint\" at $signal: $msg"}
        }
    }
}

# Ends a mount: no new calls reach the handler, open channels are closed (the
# written ones store their data), the shared buffer becomes a page, the index
# is exported into the archive and the archive closed. Every step runs even
# when an earlier one failed; the failures are reported together at the end.
# Returns the archive's end offset, which the pages store gave at close (the
# file ends there, unless other bytes followed the archive: those follow it
# still). A session in which a page could not be stored is undone instead.
proc ::vfs::pakvol::Teardown {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable mounted
    set errors {}
    dict unset mounted $M(mountpoint)
    catch {::vfs::filesystem unmount $M(mountpoint)}

    set stuck 0
    foreach key [array names M chan,*] {
        set chan [string range $key 5 end]
        set kind $M($key)
        if {[catch {close $chan} msg]} {
            if {![info exists M($key)]} {
                lappend errors $msg
            } elseif {$kind eq "reader"} {
                # Not reachable from this interpreter: the channel may still
                # read from the pages handle, which must then stay alive.
                incr stuck
            } else {
                DisownMemChan $chan
            }
        }
        unset -nocomplain M($key)
    }
    # Files still open on channels that could not be closed are stored as
    # they are now.
    foreach n [dict keys $M(nodes)] {
        if {[catch {SyncNode $id $n 1} msg]} {
            lappend errors $msg
        }
    }
    if {$M(writable) && $M(dirty) && ![info exists M(failed)]} {
        if {[catch {Flush $id; ExportIndex $id} msg]} {
            lappend errors $msg
        }
    }
    set pages $M(pages)
    set end {}
    set code {}
    set closed 1
    if {[info exists M(failed)]} {
        lassign [FailSession $id close] -> code msg
        lappend errors $msg
    } elseif {[catch {$pages close} msg opts]} {
        set closed 0
        set code [dict get $opts -errorcode]
        lappend errors "couldn't close \"$M(archive)\": $msg[SystemReason $code]"
    } else {
        set end $msg
    }
    if {$closed && !$stuck && [catch {$pages delete} msg opts]} {
        set code [dict get $opts -errorcode]
        lappend errors "couldn't close \"$M(archive)\": $msg[SystemReason $code]"
    }
    $M(index) delete
    Forget $id
    if {[llength $errors]} {
        return -code error -errorcode [expr {$code eq "" ? "NONE" : $code}] [join $errors \n]
    }
    return $end
}

# Drops everything the driver kept for a mount.
proc ::vfs::pakvol::Forget {id} {
    unset ::vfs::pakvol::mount$id
}

# ---------------------------------------------------------------------------
# Options and opening the archive
# ---------------------------------------------------------------------------

# The most bytes a page of the archive can hold, which no page may decode
# past: the largest page size any mount recorded (pakvol.maxpagesize, or
# pakvol.pagesize where an older driver wrote only that), or this mount's page
# size when larger. Empty when the archive records neither.
proc ::vfs::pakvol::LargestPage {index pageSize} {
    foreach key {pakvol.maxpagesize pakvol.pagesize} {
        set recorded [$index getmetadata $key {}]
        if {[string is integer -strict $recorded]
                && $recorded >= 1 && $recorded <= 1073741824} {
            return [expr {max($recorded, $pageSize)}]
        }
    }
    return {}
}

# Returns a dict of every option, defaults filled in, plus -pagesizeGiven,
# baseReadonly (the archive file is only read) and writable (the mount takes
# changes).
proc ::vfs::pakvol::ParseOptions {words} {
    variable optionTable
    set opts [dict map {name entry} $optionTable {lindex $entry 0}]
    # PAKVOL_DRIVER=c makes the core's filesystem the default (to run the
    # tests of the mount through it).
    if {[info exists ::env(PAKVOL_DRIVER)] && $::env(PAKVOL_DRIVER) in {tclvfs c}} {
        dict set opts -driver $::env(PAKVOL_DRIVER)
    }
    dict set opts -pagesizeGiven 0
    # -driver came later: the others keep their prefixes (-d).
    set names [lsort [dict keys [dict remove $optionTable -driver]]]
    for {set i 0} {$i < [llength $words]} {incr i} {
        set word [lindex $words $i]
        if {[string length $word] >= 3 && [string first $word -driver] == 0} {
            set name -driver
        } else {
            set name [::tcl::prefix match -message option $names $word]
        }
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
        bool {
            if {![string is boolean -strict $value]} {
                return -code error "bad value \"$value\" for $name:\
                    must be a boolean"
            }
            return [expr {$value ? 1 : 0}]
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
    variable mounted
    variable nativeFiles
    set file [file normalize $file]
    dict for {mountpoint files} $nativeFiles {
        foreach used $files {
            lassign $used name written
            if {$name eq $file && ($writing || $written)} {
                return -code error "\"$file\" is already in use by the\
                    mount at \"$mountpoint\""
            }
        }
    }
    dict for {mountpoint id} $mounted {
        upvar #0 ::vfs::pakvol::mount$id M
        foreach used $M(files) {
            lassign $used name written
            if {$name eq $file && ($writing || $written)} {
                return -code error "\"$file\" is already in use by the\
                    mount at \"$mountpoint\""
            }
        }
    }
}

# Raises the error of a refused open of the archive (or aside) file, given
# the return options of the core's refusal: its own sentence for another
# writer, a busy archive, a journal or an I/O error, which name the file.
proc ::vfs::pakvol::ArchiveError {file opt {fallback {}}} {
    set code [dict get $opt -errorcode]
    switch -- [lindex $code 0]/[lindex $code 1] {
        PAKVOL/LOCKED - PAKVOL/BUSY - PAKVOL/JOURNAL {
            return -code error -errorcode $code [lindex $code 2]
        }
        PAKVOL/IO {
            return -code error -errorcode $code \
                "couldn't open \"$file\": [lindex $code 3]"
        }
    }
    if {$fallback eq ""} {
        set fallback [dict get $opt -errorinfo]
    }
    return -code error $fallback
}

# Opens the archive's pages handle, opening the file once: read-write with
# -existing, so that a file whose archive cannot be loaded is refused rather
# than hidden behind a new archive; only a file that holds none (or does not
# exist) is then opened again to start one. The core rolls back what a
# crashed writer left and takes the writer's lock. Returns {pages isNew
# baseIdentity}, isNew telling whether the mount starts a new archive (in the
# aside, when there is one), baseIdentity the archive's identity when there
# is an aside (see BaseIdentity), else "". An aside that recorded another
# identity is refused. A refused mount writes nothing.
proc ::vfs::pakvol::OpenPages {archive opts readonly} {
    set cmd [list ::pakvol::pages -cachesize [dict get $opts -cachesize] \
                 -bytecache [dict get $opts -bytecache] \
                 -compression [dict get $opts -compression] \
                 -level [dict get $opts -level] \
                 -threads [dict get $opts -threads]]
    if {$readonly} {
        lappend cmd -readonly
    }
    foreach opt {-endoffset -compresscommand -decompresscommand} {
        if {[dict get $opts $opt] ne ""} {
            lappend cmd $opt [dict get $opts $opt]
        }
    }
    set isNew 0
    if {$readonly} {
        if {[catch {{*}$cmd $archive} pages opt]} {
            OpenRefused $archive $opts 1 $opt
        }
    } elseif {[catch {{*}$cmd -existing $archive} pages opt]} {
        if {![NoArchive [dict get $opt -errorcode]]} {
            OpenRefused $archive $opts 0 $opt
        }
        if {[catch {{*}$cmd $archive} pages opt]} {
            ArchiveError $archive $opt "couldn't open \"$archive\" as a pakvol archive"
        }
        set isNew 1
    }
    set aside [dict get $opts -aside]
    if {$aside ne ""} {
        # The aside is checked as the archive is: a damaged one is refused.
        set check [list ::pakvol::pages -existing]
        if {[dict get $opts -decompresscommand] ne ""} {
            lappend check -decompresscommand [dict get $opts -decompresscommand]
        }
        set isNew 0
        set identity [BaseIdentity $pages]
        if {![catch {{*}$check $aside} probe opt]} {
            set recorded [RecordedBase $probe]
            $probe delete
            if {![BaseHolds $pages $recorded]} {
                $pages delete
                return -code error -errorcode [list PAKVOL ASIDEBASE $recorded $identity] \
                    "aside file \"$aside\" was made over another state of \"$archive\":\
                    the archive was rebuilt or changed since, and files read through\
                    the aside would get wrong bytes; mount the aside over the archive\
                    it was made for, or remove it to start a new one"
            }
        } elseif {[NoArchive [dict get $opt -errorcode]]} {
            set isNew 1
        } else {
            $pages delete
            OpenRefused $aside $opts 0 $opt
        }
        if {[catch {$pages aside $aside} msg opt]} {
            $pages delete
            ArchiveError $aside $opt "couldn't open aside file \"$aside\""
        }
    }
    $pages hash [dict get $opts -hash]
    if {$aside eq ""} {
        set identity {}
    }
    list $pages $isNew $identity
}

# What an aside's chunks depend on in its base archive: its pages, each
# known by its digest and stored size. The identity is the page count and the
# MD5 of those pairs, as "COUNT:MD5"; a rebuild of the base changes it, while
# pages appended by a later commit leave the pages below the count as they
# were (pages below the committed tables are never written again). Read from
# the tables the pages handle loaded (and each record's method byte from the
# file, which pageinfo reads too). With count, only the first count pages.
proc ::vfs::pakvol::BaseIdentity {pages {count -1}} {
    if {$count < 0} {
        set count [$pages length]
    }
    set parts {}
    for {set i 0} {$i < $count} {incr i} {
        if {[catch {$pages pageinfo $i} info]} {
            # A page whose record cannot be read (its reads fail later).
            lappend parts - -
        } else {
            lappend parts [dict get $info digest] [dict get $info size]
        }
    }
    return $count:[::pakvol::md5 [join $parts ,]]
}

# Whether an aside that recorded the base identity `recorded` may be read
# over the base opened as pages: the base still holds the pages the aside
# was made over, perhaps with more after them. "" (recorded by no one) is
# taken as before.
proc ::vfs::pakvol::BaseHolds {pages recorded} {
    if {$recorded eq ""} {
        return 1
    }
    if {![regexp {^([0-9]+):[0-9A-F]{32}$} $recorded -> count]
            || $count > [$pages length]} {
        return 0
    }
    expr {[BaseIdentity $pages $count] eq $recorded}
}

# The base identity an aside recorded (pakvol.base in its index metadata),
# or "" when it has none (written before asides recorded it) or its index
# cannot be read (the mount then says so).
proc ::vfs::pakvol::RecordedBase {probe} {
    set blob [$probe index]
    if {![string length $blob] || [catch {::pakvol::fsindex $blob} index]} {
        return {}
    }
    set recorded [$index getmetadata pakvol.base {}]
    $index delete
    return $recorded
}

# Whether the core's error code says the file holds no archive (or is not
# there, or its only signature lies in its first bytes, where no trailer
# fits): a read-write mount then starts one.
proc ::vfs::pakvol::NoArchive {code} {
    expr {[lrange $code 0 1] eq {PAKVOL NOARCHIVE} || [lrange $code 0 2] eq {PAKVOL IO ENOENT}
          || $code eq {PAKVOL TRAILER {it would start before the file}}}
}

# Raises the error of a refused open, given the return options of the core's
# refusal, in the words of its error code: another writer, a busy archive, a
# journal or an I/O error; no archive where a read-only mount needs one; an
# archive of custom compression without -decompresscommand; a damaged one.
proc ::vfs::pakvol::OpenRefused {archive opts readonly opt} {
    set code [dict get $opt -errorcode]
    lassign $code family reason detail
    if {$family eq "PAKVOL" && $reason in {LOCKED BUSY JOURNAL IO}} {
        ArchiveError $archive $opt
    }
    if {[NoArchive $code] && $reason ne "IO"} {
        return -code error "\"$archive\" holds no pakvol archive"
    }
    if {$family eq "PAKVOL" && $reason eq "INDEX" && $detail eq "it needs a decompression command"
            && ![llength [dict get $opts -decompresscommand]]} {
        return -code error "\"$archive\" uses custom compression:\
            -decompresscommand is needed to read it"
    }
    return -code error "\"$archive\" holds a damaged pakvol archive:\
        its tables or its index cannot be read"
}

# The index handle of an opened archive: imported from its index blob, or new
# when the blob is empty.
proc ::vfs::pakvol::OpenIndex {pages archive} {
    variable formatVersion
    set blob [$pages index]
    if {[string length $blob] == 0} {
        return [::pakvol::fsindex]
    }
    if {[catch {::pakvol::fsindex $blob} index opt]} {
        set code [dict get $opt -errorcode]
        if {$code eq {PAKVOL INDEX {it does not match its digest}}} {
            return -code error -errorcode $code "\"$archive\" holds a damaged pakvol\
                archive: its index does not match its digest"
        }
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

package provide vfs::pakvol @PROJECT_VERSION@
