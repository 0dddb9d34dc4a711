# vfs::pakvol -- mounts a pakvol archive as a Tcl filesystem.
#
#   vfs::pakvol::Mount archive mountpoint ?-option value ...?
#   vfs::pakvol::Unmount mountpoint          (vfs::unmount too, with tclvfs)
#   vfs::pakvol::Commit mountpoint           makes what was written durable
#
# The filesystem itself is the compiled core's (::pakvol::mount, registered
# with Tcl_FSRegister): open files, channels, the index, modes and links,
# commits at exit, interpreter deletion and thread exit. What stays here is
# the mount's front: its options, opening and checking the archive (and an
# aside) with the words of every refusal, handing the checked pages and index
# handles to the core, and the signal hook that commits at SIGTERM, SIGINT
# and SIGHUP. Link, Readlink, Kind, PutFile and PutDirectory are the core's.

package require Tcl 8.6-
package require vfs::pakvol::c @PROJECT_VERSION@

namespace eval ::vfs::pakvol {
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
        -endoffset         {{} wide}
        -hash              {md5 {enum md5 crc32}}
        -level             {0 {int 0 19}}
        -pagesize          {262144 {int 1 1073741824}}
        -readonly          {0 flag}
        -smallfilesize     {32768 {int 0 1073741824}}
        -threads           {-1 {int -1 1024}}
        -verify            {1 bool}
        -urloptions        {{} list}
    }

    # Mount point (normalized) -> the files the mount uses, each with a flag
    # for writing, in mount order: two pages handles on one file do not know
    # of each other.
    variable mounted {}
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
            || ([info commands ::vfs::filesystem] ne ""
                && ![catch {::vfs::filesystem info $mountpoint}])} {
        return -code error "mount point \"$mountpoint\" is already mounted"
    }
    set aside [dict get $opts -aside]
    set baseReadonly [dict get $opts baseReadonly]
    if {[RemoteAddress $archive] && !$baseReadonly} {
        return -code error -errorcode {PAKVOL READONLY} "\"[ShownAddress $archive]\" is a\
            remote archive, which is read-only: mount it with -readonly, or with\
            -aside FILE to keep the changes in a local file"
    }
    CheckInUse $archive [expr {!$baseReadonly}]
    if {$aside ne ""} {
        CheckInUse $aside 1
    }
    CheckHidden $mountpoint [lmap {file written} [list $archive [expr {!$baseReadonly}] $aside 1] {
        if {!$written || $file eq ""} continue
        file normalize $file
    }]
    lassign [OpenPages $archive $opts $baseReadonly] pages isNew baseIdentity
    dict set opts baseIdentity $baseIdentity
    if {[catch {OpenIndex $pages $archive} index opt]} {
        $pages delete
        return -options $opt $index
    }
    Attach $archive $mountpoint $pages $index $opts $isNew
}

# The core takes over the pages and index handles with the mount's options:
# it checks the index metadata (format, page sizes; PakvolStoreCheckMetadata
# is the one place of those rules) and mounts, or refuses and the handles go.
proc ::vfs::pakvol::Attach {archive mountpoint pages index opts isNew} {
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
        pagesize [dict get $opts -pagesize] pagesizegiven [dict get $opts -pagesizeGiven] \
        small [dict get $opts -smallfilesize] verify [dict get $opts -verify] \
        zstd [expr {[dict get $opts -compression] eq "zstd"}] \
        isnew $isNew owneronly $custom]
    if {[catch {::pakvol::mount attach $mountpoint $archive $pages $index $settings} msg opt]} {
        catch {$pages delete}
        catch {$index delete}
        return -options $opt $msg
    }
    variable mounted
    set files [list [list [file normalize $archive] [expr {![dict get $opts baseReadonly]}]]]
    if {[dict get $opts -aside] ne ""} {
        lappend files [list [file normalize [dict get $opts -aside]] 1]
    }
    dict set mounted $mountpoint $files
    if {[info commands ::vfs::RegisterMount] ne ""} {
        # So that vfs::unmount ends it too.
        ::vfs::RegisterMount $mountpoint [list ::vfs::pakvol::UnmountCallback]
    }
    InstallSignalHook
    return $mountpoint
}

proc ::vfs::pakvol::Unmount {mountpoint} {
    set mountpoint [file normalize $mountpoint]
    # vfs::unmount must not find the mount any more.
    unset -nocomplain ::vfs::_unmountCmd($mountpoint)
    Detach $mountpoint
}

# Makes everything written through the mount so far durable, without
# unmounting and without letting go of the archive's writer lock (the
# core's commit: what files still open hold, the shared buffer, the index).
proc ::vfs::pakvol::Commit {mountpoint} {
    ::pakvol::mount commit [file normalize $mountpoint]
}

# Called by vfs::unmount, which forgets its own record afterwards.
proc ::vfs::pakvol::UnmountCallback {mountpoint} {
    Detach $mountpoint
}

# Ends a mount and forgets the files it used; the archive's end offset.
proc ::vfs::pakvol::Detach {mountpoint} {
    variable mounted
    if {[dict exists $mounted $mountpoint]} {
        dict for {other files} $mounted {
            foreach used $files {
                lassign $used name written
                if {$other ne $mountpoint && $written
                        && ($name eq $mountpoint || [Below $name $mountpoint])} {
                    return -code error -errorcode {PAKVOL MOUNT HOLDS} "mount point\
                        \"$mountpoint\" holds \"$name\", which the mount at\
                        \"$other\" writes: unmount that first"
                }
            }
        }
    }
    dict unset mounted $mountpoint
    ::pakvol::mount unmount $mountpoint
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
    foreach mountpoint [::pakvol::mount list] {
        if {[catch {::pakvol::mount commit $mountpoint} msg]} {
            catch {puts stderr "vfs::pakvol: committing \"$mountpoint\" at $signal: $msg"}
        }
    }
}

# ---------------------------------------------------------------------------
# What the core does without a channel
# ---------------------------------------------------------------------------

# Makes a symbolic link in a writable mount; the target is stored as given
# and need not exist.
proc ::vfs::pakvol::Link {path target} {
    if {![::pakvol::mount holds $path]} {
        return -code error "could not create new link \"$path\": it is not\
            inside a pakvol mount"
    }
    ::pakvol::mount link $path $target
}

proc ::vfs::pakvol::Readlink {path} {
    if {![::pakvol::mount holds $path]} {
        return -code error "could not read link \"$path\": it is not inside\
            a pakvol mount"
    }
    ::pakvol::mount readlink $path
}

# What a mount holds at path without following a link at its end: file,
# directory, link, or "" for nothing (or a path in no mount).
proc ::vfs::pakvol::Kind {path} {
    ::pakvol::mount kind $path
}

# Stores what chan gives, to its end, as the file at path with the time
# mtime and the permission bits mode, as a copy into a channel opened with
# "wb" would; 1, or 0 having read nothing where such an open would be other
# than the usual case (the file open, a link on the way, a directory, a name
# the index refuses, a read-only mount or no mount).
proc ::vfs::pakvol::PutFile {path chan mtime mode} {
    ::pakvol::mount putfile $path $chan $mtime $mode
}

# Makes the directory path as file mkdir does when its parent exists; 1, or
# 0 having made nothing where file mkdir would do anything else.
proc ::vfs::pakvol::PutDirectory {path} {
    ::pakvol::mount putdirectory $path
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
    # Options added later come after the first ones, in messages too.
    set added {-urloptions}
    set names [concat [lsort [lmap name [dict keys $optionTable] {
        if {$name in $added} continue
        set name
    }]] $added]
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
    set file [file normalize $file]
    dict for {mountpoint files} $mounted {
        foreach used $files {
            lassign $used name written
            if {$name eq $file && ($writing || $written)} {
                return -code error "\"$file\" is already in use by the\
                    mount at \"$mountpoint\""
            }
        }
    }
}

# Whether the normalized path lies below the normalized mount point.
proc ::vfs::pakvol::Below {path mountpoint} {
    set prefix [string trimright $mountpoint /]/
    return [expr {[string first $prefix $path] == 0 && $path ne $prefix}]
}

# The files a read-write mount writes (its archive or -aside file) stay
# outside every mount point: the journal and the archive's new end are
# written beside them through the filesystem, which below a mount point is
# that mount (a mount's commit would wait for itself). A mount over the
# archive's own path keeps them outside and is fine.
proc ::vfs::pakvol::CheckHidden {mountpoint written} {
    variable mounted
    foreach file $written {
        if {[Below $file $mountpoint]} {
            return -code error -errorcode {PAKVOL MOUNT HIDES} "\"$file\" lies\
                inside its own mount point \"$mountpoint\": a read-write mount\
                keeps the files it writes outside it"
        }
    }
    dict for {other files} $mounted {
        foreach used $files {
            lassign $used name isWritten
            if {$isWritten && [Below $name $mountpoint]} {
                return -code error -errorcode {PAKVOL MOUNT HIDES} "mount point\
                    \"$mountpoint\" would hide \"$name\", which the mount at\
                    \"$other\" writes"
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
        PAKVOL/HTTP {
            # The remote source's own message names the address, without
            # its secrets.
            return -code error -errorcode $code [lindex [split [dict get $opt -errorinfo] \n] 0]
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
# Whether an archive is named by an address (http://, https://, s3://)
# rather than a file name, and the address as messages show it: without a
# user, a password or a query, which may hold secrets.
proc ::vfs::pakvol::RemoteAddress {archive} {
    regexp {^(https?|s3)://} $archive
}

proc ::vfs::pakvol::ShownAddress {archive} {
    if {![RemoteAddress $archive]} {
        return $archive
    }
    regsub {\?.*$} [regsub {^([a-z0-9]+://)[^/@]*@} $archive {\1}] {}
}

proc ::vfs::pakvol::OpenPages {archive opts readonly} {
    set cmd [list ::pakvol::pages -cachesize [dict get $opts -cachesize] \
                 -bytecache [dict get $opts -bytecache] \
                 -compression [dict get $opts -compression] \
                 -level [dict get $opts -level] \
                 -threads [dict get $opts -threads]]
    if {[RemoteAddress $archive]} {
        # Read through the core's remote byte source (doc/remote.md).
        lappend cmd -remote
        if {[llength [dict get $opts -urloptions]]} {
            lappend cmd -remoteoptions [dict get $opts -urloptions]
        }
    } elseif {$readonly} {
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
    set archive [ShownAddress $archive]
    set code [dict get $opt -errorcode]
    lassign $code family reason detail
    if {$family eq "PAKVOL" && $reason in {LOCKED BUSY JOURNAL IO HTTP}} {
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
    return $index
}

package provide vfs::pakvol @PROJECT_VERSION@
