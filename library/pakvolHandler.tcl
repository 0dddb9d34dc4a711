# vfs::pakvol -- the filesystem handler: the operations tclvfs calls on a
# mount, and opening files for reading and writing. Part of the package
# vfs::pakvol, sourced after pakvol.tcl.

# ---------------------------------------------------------------------------
# The filesystem handler: tclvfs calls it with the operation, the mount point,
# the path relative to it ("" for the mount point itself) and the path as the
# caller named it.
# ---------------------------------------------------------------------------

namespace eval ::vfs::pakvol {
    # What differs between Tcl 8 and Tcl 9 for the driver: whether a path
    # starting with ~ means a home directory, how [file attributes] words
    # permissions (00644 and 040755, or 0o644 and 0o40755 in Tcl 9), whether a glob that matches
    # nothing is an error, and some of Tcl's POSIX messages.
    variable tcl8 [expr {![package vsatisfies [package provide Tcl] 9-]}]
    variable tildeIsHome $tcl8
    variable permissionsFormat [expr {$tcl8 ? "%0#5o" : "0o%03o"}]
    variable globNoMatchFails $tcl8
    variable posixMessages {
        EACCES {permission denied} EBUSY {file busy} EEXIST {file already exists}
        EINVAL {invalid argument} EIO {I/O error} EISDIR {illegal operation on a directory}
        ELOOP {too many levels of symbolic links} ENAMETOOLONG {file name too long}
        ENOENT {no such file or directory} ENOTDIR {not a directory}
        ENOTEMPTY {directory not empty} EPERM {not owner}
        EROFS {read-only file system} EXDEV {cross-device link}
    }
    if {!$tcl8} {
        set posixMessages [dict merge $posixMessages {
            EBUSY {device or resource busy} EEXIST {file exists} EIO {input/output error}
            EISDIR {is a directory} EPERM {operation not permitted}
            EXDEV {invalid cross-device link}
        }]
    }
}

proc ::vfs::pakvol::Handler {id op root relative actualpath args} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {$op eq "open"} {
        lappend args [TakeOpenNote $root $relative [lindex $args 0]]
    }
    if {$M(links)} {
        # Removing or creating at a link acts on the link; the rest follows it.
        set relative [Real $id $relative \
                          [expr {$op ni {deletefile removedirectory createdirectory}}]]
    }
    switch -exact -- $op {
        stat             {Stat $id $relative}
        access           {Access $id $relative {*}$args}
        matchindirectory {Match $id $relative $actualpath {*}$args}
        open             {
            if {[string first \0 $relative] >= 0} {
                # As on disk, no file name holds a NUL.
                return -code error "couldn't open \"$actualpath\": filename is\
                    invalid on this platform"
            }
            Open $id $relative {*}$args
        }
        createdirectory  {CreateDirectory $id $relative}
        removedirectory  {RemoveDirectory $id $relative {*}$args}
        deletefile       {DeleteFile $id $relative}
        fileattributes   {FileAttributes $id $relative {*}$args}
        utime            {Utime $id $relative {*}$args}
        default          {Posix EINVAL}
    }
}

# Raises a POSIX error: to tclvfs inside the handler, and as a Tcl error
# with Tcl's message and error code inside the driver's own commands (see
# AsTclError).
proc ::vfs::pakvol::Posix {name} {
    variable errno
    variable posixAsError
    if {$posixAsError} {
        return -code error -errorcode [list POSIX $name [PosixMessage $name]] \
            [PosixMessage $name]
    }
    ::vfs::filesystem posixerror $errno($name)
}

# Tcl's message for a POSIX error name.
proc ::vfs::pakvol::PosixMessage {name} {
    variable posixMessages
    dict get $posixMessages $name
}

# Runs a script of the driver's own commands, its POSIX errors raised as Tcl
# errors whose message is prefix, then Tcl's message.
proc ::vfs::pakvol::AsTclError {prefix script} {
    variable posixAsError
    set saved $posixAsError
    set posixAsError 1
    set code [catch {uplevel 1 $script} msg opts]
    set posixAsError $saved
    if {$code == 1 && [lindex [dict get $opts -errorcode] 0] eq "POSIX"} {
        return -code error -errorcode [dict get $opts -errorcode] \
            "$prefix[lindex [dict get $opts -errorcode] 2]"
    }
    return -options [dict incr opts -level] $msg
}

# The index entry at a path: {mtime} for a directory, {mtime size chunks} for
# a file. A missing path raises ENOENT, or ENOTDIR when a file stands where a
# directory is needed, as the native filesystem does.
proc ::vfs::pakvol::Entry {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {[catch {$M(index) get $path} entry]} {
        MissingError $id $path
    }
    return $entry
}

proc ::vfs::pakvol::MissingError {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    set parent [Parent $path]
    while {$parent ne ""} {
        if {![catch {$M(index) get $parent} entry]} {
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
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(writable)} {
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
    upvar #0 ::vfs::pakvol::mount$id M
    $M(index) setmtime [Parent $path] [clock seconds]
    set M(dirty) 1
}

proc ::vfs::pakvol::Stat {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    set entry [Entry $id $path]
    if {![info exists M(ino,$path)]} {
        set M(ino,$path) [incr M(inodes)]
    }
    set mtime [lindex $entry 0]
    set perms [Mode $id $path $entry]
    if {[info exists M(link,$path)]} {
        # A link that cannot be followed (see Real), or file lstat of a link.
        set type link
        set mode [expr {0o120000 | $perms}]
        set size [string length $M(link,$path)]
    } elseif {[llength $entry] == 1} {
        set type directory
        set mode [expr {0o40000 | $perms}]
        set size 0
    } else {
        set type file
        set mode [expr {0o100000 | $perms}]
        set size [lindex $entry 1]
        if {[info exists M(open,$path)]} {
            # An open file: what its writers have written so far.
            set n $M(open,$path)
            set size $M(node,$n,size)
            set mtime $M(node,$n,mtime)
        }
    }
    list dev $M(dev) ino $M(ino,$path) mode $mode nlink 1 uid 0 gid 0 \
        size $size atime $mtime mtime $mtime ctime $mtime type $type
}

# Mode bits: 1 execute, 2 write, 4 read, checked against the owner's
# permission bits, since the mount's files belong to whoever mounts them; for
# the superuser, as on disk, only execution needs a bit (any of the three).
proc ::vfs::pakvol::Access {id path mode} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable superuser
    set entry [Entry $id $path]
    if {$mode & 2} {
        Writable $id
    }
    if {[info exists M(link,$path)] && ($mode & 5)} {
        Posix ENOENT
    }
    set perms [Mode $id $path $entry]
    if {$superuser} {
        set denied [expr {($mode & 1) && !($perms & 0o111)}]
    } else {
        set denied [expr {(($mode & 4) && !($perms & 0o400))
                          || (($mode & 2) && !($perms & 0o200))
                          || (($mode & 1) && !($perms & 0o100))}]
    }
    if {$denied} {
        Posix EACCES
    }
    return 1
}

# Glob support. An empty pattern asks whether the path itself exists; else the
# directory's children matching the pattern are listed. The type mask has
# 4 for directories, 16 for files and 32 for links (0: anything); a link
# that can be followed also counts as what it points to, as glob has it on
# disk. tclvfs passes no "hidden" flag, so * matches names starting with a
# dot as well: a directory copy out of the archive then keeps its dot files.
# Names that no path can address (empty, . and .., or holding / or NUL, which
# only a damaged or hostile index has) are never listed, so walks end.
proc ::vfs::pakvol::Match {id path actualpath pattern types} {
    upvar #0 ::vfs::pakvol::mount$id M
    set index $M(index)
    if {$pattern eq ""} {
        if {[catch {$index get $path} entry]
                || ![WantedType $id $path $path $entry $types]} {
            return {}
        }
        return [list $actualpath]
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
        if {$name in {{} . ..} || [string first / $name] >= 0
                || [string first \0 $name] >= 0} {
            continue
        }
        if {![string match $pattern $name]} {
            continue
        }
        if {$types != 0} {
            set child $prefix$name
            set real [expr {$M(links) ? [Real $id $child] : $child}]
            if {[catch {$index get $real} entry]
                    || ![WantedType $id $child $real $entry $types]} {
                continue
            }
        }
        # Tcl 8's file join takes a name starting with ~ for a home directory.
        if {[string index $name 0] eq "~" && $::vfs::pakvol::tildeIsHome} {
            set name ./$name
        }
        lappend result [file join $actualpath $name]
    }
    return $result
}

# Whether an entry (at index path real, named path) is of a type the mask
# asks for.
proc ::vfs::pakvol::WantedType {id path real entry types} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {$types == 0} {
        return 1
    }
    if {($types & 32) && ([info exists M(link,$path)] || [info exists M(link,$real)])} {
        return 1
    }
    if {[info exists M(link,$real)]} {
        return 0
    }
    expr {($types & ([llength $entry] == 1 ? 4 : 16)) != 0}
}

proc ::vfs::pakvol::CreateDirectory {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    if {![catch {$M(index) get $path}]} {
        Posix EEXIST
    }
    CheckCreate $id $path
    $M(index) set $path [clock seconds]
    Touch $id $path
}

proc ::vfs::pakvol::RemoveDirectory {id path recursive} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    # A link to a directory, which stat presents as the directory: file
    # delete removes the link, never what it leads to, as on a disk.
    if {[info exists M(link,$path)]} {
        return [DeleteFile $id $path]
    }
    set entry [Entry $id $path]
    if {[llength $entry] != 1} {
        Posix ENOTDIR
    }
    if {$path eq ""} {
        Posix EBUSY
    }
    set index $M(index)
    if {[llength [$index list $path]]} {
        if {!$recursive} {
            # A Tcl error, not a POSIX one: only then does tclvfs name the
            # directory, with EEXIST, which Tcl words "directory not empty"
            # as it does on disk.
            return -code error "directory not empty"
        }
        # Setting a directory over a directory replaces it by an empty one,
        # which drops the whole subtree at once.
        $index set $path [lindex $entry 0]
        UnlinkNodes $id $path/
        DropAttrs $id $path/
    }
    $index unset $path
    DropAttrs $id $path
    Touch $id $path
}

proc ::vfs::pakvol::DeleteFile {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    set entry [Entry $id $path]
    if {[llength $entry] == 1} {
        Posix EISDIR
    }
    $M(index) unset $path
    if {![info exists M(link,$path)]} {
        UnlinkNodes $id $path
    }
    DropAttrs $id $path
    Touch $id $path
}

proc ::vfs::pakvol::Utime {id path atime mtime} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    Entry $id $path
    $M(index) setmtime $path $mtime
    if {[info exists M(open,$path)]} {
        set M(node,$M(open,$path),mtime) $mtime
    }
    set M(dirty) 1
}

# The one attribute that makes sense here: -permissions, kept in the
# index's pakvol.attrs item (see pakvolAttrs.tcl).
proc ::vfs::pakvol::FileAttributes {id path args} {
    set entry [Entry $id $path]
    switch -- [llength $args] {
        0 {return [list -permissions]}
        1 {
            # As the native filesystem gives them: st_mode & 0x7FFF, which
            # keeps a directory's type bit (040755).
            variable permissionsFormat
            set mode [Mode $id $path $entry]
            if {[llength $entry] == 1} {
                set mode [expr {0o40000 | $mode}]
            }
            return [format $permissionsFormat $mode]
        }
        default {
            Writable $id
            set old [Mode $id $path $entry]
            set mode [ParseMode [lindex $args 1] $old [expr {[llength $entry] == 1}]]
            SetMode $id $path $entry $mode
            return
        }
    }
}

# ---------------------------------------------------------------------------
# Opening files
# ---------------------------------------------------------------------------

# tclvfs names the access mode "" or r (read), w, w+ (truncate), a, a+
# (keep the content; it gives a+ for r+ as well, and a for WRONLY with or
# without CREAT and EXCL), and seeks to the end itself after opening for
# append. The open hook (pakvolCommands.tcl) notes the access flags as the
# script gave them; flags is that list, or empty when the open came from
# elsewhere and only the mode is known.
proc ::vfs::pakvol::Open {id path mode permissions flags} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {[info exists M(link,$path)]} {
        # A link that cannot be followed (see Real).
        Posix ENOENT
    }
    if {![llength $flags]} {
        set flags [ModeFlags $mode]
    }
    if {"WRONLY" ni $flags && "RDWR" ni $flags} {
        return [OpenRead $id $path]
    }
    Writable $id
    set index $M(index)
    if {[catch {$index get $path} entry]} {
        if {"CREAT" ni $flags} {
            MissingError $id $path
        }
        CheckCreate $id $path
        set mtime [clock seconds]
        $index set $path $mtime {}
        set entry [list $mtime 0 {}]
        set mode [expr {$permissions & ~[Umask] & 0o7777}]
        SetMode $id $path $entry $mode
        Touch $id $path
    } elseif {[llength $entry] == 1} {
        Posix EISDIR
    } elseif {"CREAT" in $flags && "EXCL" in $flags} {
        Posix EEXIST
    }
    set n [NodeFor $id $path $entry]
    if {"TRUNC" in $flags && $M(node,$n,size) > 0} {
        NodeTruncate $id $n 0
    }
    set access [expr {"RDWR" in $flags ? {read write} : {write}}]
    return [list [NodeChan $id $n $access [expr {"APPEND" in $flags}]]]
}

# The access flags that tclvfs's mode stands for, when nothing more is known.
proc ::vfs::pakvol::ModeFlags {mode} {
    switch -exact -- $mode {
        w       {return {WRONLY CREAT TRUNC}}
        w+      {return {RDWR CREAT TRUNC}}
        a       {return {WRONLY CREAT}}
        a+      {return {RDWR CREAT}}
        default {return {RDONLY}}
    }
}

# The process's file creation mask, asked once.
proc ::vfs::pakvol::Umask {} {
    variable umask
    if {![info exists umask]} {
        if {[catch {exec sh -c umask} out] || ![regexp {^[0-7]+$} [string trim $out]]} {
            set out 022
        }
        scan [string trim $out] %o umask
    }
    return $umask
}

proc ::vfs::pakvol::OpenRead {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable pendingPage
    set entry [Entry $id $path]
    if {[llength $entry] == 1} {
        Posix EISDIR
    }
    # A file open for writing is read through its node, which sees what the
    # writers have written; so is a file partly in the shared buffer.
    set viaNode [info exists M(open,$path)]
    foreach {page offset size} [lindex $entry 2] {
        if {$page == $pendingPage} {
            # Only chunks made in this mount name the buffer; an archive
            # whose index names it is damaged.
            if {![info exists M(pendingAt,$path)]} {
                Posix EIO
            }
            set viaNode 1
        }
    }
    if {$viaNode} {
        return [list [NodeChan $id [NodeFor $id $path $entry] read 0]]
    }
    set chan [::pakvol::readerchannel $M(pages) [lindex $entry 2]]
    fconfigure $chan -blocking 1
    set M(chan,$chan) reader
    return [list $chan [list ::vfs::pakvol::ReaderClosed $id $chan]]
}

proc ::vfs::pakvol::ReaderClosed {id chan} {
    upvar #0 ::vfs::pakvol::mount$id M
    unset -nocomplain M(chan,$chan)
}
