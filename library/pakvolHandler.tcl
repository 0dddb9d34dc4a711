# vfs::pakvol -- the filesystem handler: the operations tclvfs calls on a
# mount, and opening files for reading and writing. Part of the package
# vfs::pakvol, sourced after pakvol.tcl.

# ---------------------------------------------------------------------------
# The filesystem handler: tclvfs calls it with the operation, the mount point,
# the path relative to it ("" for the mount point itself) and the path as the
# caller named it.
# ---------------------------------------------------------------------------

namespace eval ::vfs::pakvol {
    # What differs between Tcl 8 and Tcl 9 for the handler: whether a path
    # starting with ~ means a home directory, and how [file attributes]
    # words permissions (00755, or 0o755 in Tcl 9).
    variable tildeIsHome [expr {![package vsatisfies [package provide Tcl] 9-]}]
    variable permissionsFormat [expr {$tildeIsHome ? "%05o" : "0o%03o"}]
}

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
    variable ino
    set entry [Entry $id $path]
    if {![info exists M(ino,$path)]} {
        set M(ino,$path) [incr M(inodes)]
    }
    set mtime [lindex $entry 0]
    if {[llength $entry] == 1} {
        set type directory
        set mode 0o40755
        set size 0
    } else {
        set type file
        set mode 0o100644
        set size [lindex $entry 1]
    }
    list dev $M(dev) ino $M(ino,$path) mode $mode nlink 1 uid 0 gid 0 \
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
    upvar #0 ::vfs::pakvol::mount$id M
    set wantDirs [expr {$types == 0 || ($types & 4) != 0}]
    set wantFiles [expr {$types == 0 || ($types & 16) != 0}]
    set index $M(index)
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
        if {![string match $pattern $name]} {
            continue
        }
        if {!($wantDirs && $wantFiles)} {
            set isDir [expr {[llength [$index get $prefix$name]] == 1}]
            if {$isDir ? !$wantDirs : !$wantFiles} {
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
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    set entry [Entry $id $path]
    if {[llength $entry] == 1} {
        Posix EISDIR
    }
    $M(index) unset $path
    OrphanWriters $id $path
    Touch $id $path
}

proc ::vfs::pakvol::Utime {id path atime mtime} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    Entry $id $path
    $M(index) setmtime $path $mtime
    set M(dirty) 1
}

# The one attribute that makes sense here: -permissions, as stat reports them.
# The index keeps no permissions, so they cannot be set.
proc ::vfs::pakvol::FileAttributes {id path args} {
    set entry [Entry $id $path]
    switch -- [llength $args] {
        0 {return [list -permissions]}
        1 {
            variable permissionsFormat
            if {[llength $entry] == 1} {
                return [format $permissionsFormat 0o755]
            }
            return [format $permissionsFormat 0o644]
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
    upvar #0 ::vfs::pakvol::mount$id M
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
    set chan [::pakvol::readerchannel $M(pages) $chunks]
    fconfigure $chan -blocking 1
    set M(chan,$chan) reader
    return [list $chan [list ::vfs::pakvol::ReaderClosed $id $chan]]
}

proc ::vfs::pakvol::ReaderClosed {id chan} {
    upvar #0 ::vfs::pakvol::mount$id M
    unset -nocomplain M(chan,$chan)
}

proc ::vfs::pakvol::OpenWrite {id path mode truncate} {
    upvar #0 ::vfs::pakvol::mount$id M
    Writable $id
    set index $M(index)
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
        set M(dirty) 1
    } elseif {[catch {FileBytes $id [lindex $entry 2]} data]} {
        Posix EIO
    }
    set access [expr {[string index $mode end] eq "+" ? {read write} : {write}}]
    return [list [MemChan $id $path $access $data 1]]
}

