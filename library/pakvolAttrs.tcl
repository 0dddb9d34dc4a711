# vfs::pakvol -- modes and symbolic links: the index metadata item
# pakvol.attrs, permission bits, and how a path is resolved through the links
# stored in a mount. Part of the package vfs::pakvol, sourced after pakvol.tcl.
#
# pakvol.attrs holds a Tcl list of alternating PATH and ATTRS: PATH is the
# entry's components joined with "/", ATTRS a dict with `mode` (permission
# bits, 0..07777, as a decimal integer) and, for a symbolic link, `link` (its
# target as given). A link's index entry is a file entry without chunks.
# Entries absent from the item are directories 0755 and files 0644; entries
# with the default mode and no link are left out. In a mount the item lives as
#   M(mode,$path)  permission bits that differ from the default
#   M(link,$path)  the target of a link
#   M(links)       the number of links, 0 when no path needs resolving

namespace eval ::vfs::pakvol {
    # Links followed while resolving one path before ELOOP, as Linux has it.
    variable maxHops 40
    # Whether this process is the superuser, whom permission bits do not
    # keep from reading or writing.
    variable superuser [expr {[catch {exec id -u} uid] == 0 && $uid == 0}]
}

# Reads pakvol.attrs into the mount's state. Items for paths the index does
# not hold, and values that are not what the item describes, are skipped: the
# entry then reads with its defaults.
proc ::vfs::pakvol::LoadAttrs {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    set M(links) 0
    set item [$M(index) getmetadata pakvol.attrs {}]
    if {[catch {llength $item} n] || $n % 2} {
        return
    }
    foreach {path attrs} $item {
        if {[catch {dict size $attrs}] || [catch {$M(index) get $path} entry]} {
            continue
        }
        if {[dict exists $attrs mode]} {
            set mode [dict get $attrs mode]
            if {[string is integer -strict $mode] && $mode >= 0 && $mode <= 0o7777} {
                set M(mode,$path) [expr {$mode}]
            }
        }
        if {[dict exists $attrs link] && [llength $entry] == 3
                && [lindex $entry 1] == 0} {
            set M(link,$path) [dict get $attrs link]
            incr M(links)
        }
    }
}

# The item as ExportIndex stores it, sorted by path; empty when every entry
# has its defaults.
proc ::vfs::pakvol::AttrsItem {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    set attrs {}
    foreach key [array names M mode,*] {
        dict set attrs [string range $key 5 end] mode $M($key)
    }
    foreach key [array names M link,*] {
        dict set attrs [string range $key 5 end] link $M($key)
    }
    set item {}
    foreach path [lsort [dict keys $attrs]] {
        lappend item $path [dict get $attrs $path]
    }
    return $item
}

# The permission bits of an entry (the index entry given).
proc ::vfs::pakvol::Mode {id path entry} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {[info exists M(mode,$path)]} {
        return $M(mode,$path)
    }
    if {[info exists M(link,$path)]} {
        return [expr {0o777}]
    }
    expr {[llength $entry] == 1 ? 0o755 : 0o644}
}

proc ::vfs::pakvol::SetMode {id path entry mode} {
    upvar #0 ::vfs::pakvol::mount$id M
    set default [expr {[info exists M(link,$path)] ? 0o777
                       : [llength $entry] == 1 ? 0o755 : 0o644}]
    if {$mode == $default} {
        unset -nocomplain M(mode,$path)
    } else {
        set M(mode,$path) $mode
    }
    set M(dirty) 1
}

# Forgets the attributes of a path, and with a prefix ending in / of every
# path below it.
proc ::vfs::pakvol::DropAttrs {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    foreach kind {mode link} {
        set keys [array names M -exact $kind,$path]
        if {[string index $path end] eq "/"} {
            set keys [array names M -glob $kind,[GlobQuote $path]*]
        }
        foreach key $keys {
            unset M($key)
            if {$kind eq "link"} {
                incr M(links) -1
            }
        }
    }
}

# Moves the attributes of path, and of everything below it, to newPath.
proc ::vfs::pakvol::MoveAttrs {id path newPath} {
    upvar #0 ::vfs::pakvol::mount$id M
    set skip [string length $path]
    foreach kind {mode link} {
        set keys [array names M -exact $kind,$path]
        lappend keys {*}[array names M -glob $kind,[GlobQuote $path/]*]
        foreach key $keys {
            set rest [string range $key [string length $kind,]+$skip end]
            set M($kind,$newPath$rest) $M($key)
            unset M($key)
        }
    }
}

proc ::vfs::pakvol::GlobQuote {text} {
    string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\]} $text
}

# A new value of -permissions, read as the native filesystem reads it: an
# integer (0644 and 0o644 in octal), the nine letters of ls (rw-r--r--), or
# chmod's symbolic changes (u+x,go-w, a=r). Returns the bits.
proc ::vfs::pakvol::ParseMode {value old isDir} {
    # Tcl 9 reads a leading 0 as octal here too, though its expr does not.
    if {[regexp {^0[0-7]+$} $value]} {
        set value 0o[string range $value 1 end]
    }
    if {[string is wideinteger -strict $value]} {
        return [expr {$value & 0o7777}]
    }
    if {[regexp {^[-r][-w][-xsS][-r][-w][-xsS][-r][-w][-xtT]$} $value]} {
        set mode 0
        set bits {0o400 0o200 0o100 0o40 0o20 0o10 4 2 1}
        foreach c [split $value {}] bit $bits {
            if {$c ni {- S T}} {
                set mode [expr {$mode | $bit}]
            }
        }
        set special {3 0o4000 6 0o2000 9 0o1000}
        foreach {pos bit} $special {
            if {[string index $value [expr {$pos - 1}]] in {s S t T}} {
                set mode [expr {$mode | $bit}]
            }
        }
        return $mode
    }
    set mode $old
    foreach clause [split $value ,] {
        if {![regexp {^([ugoa]*)([-+=])([rwxXst]*)$} $clause -> who op perms]} {
            return -code error "unknown permission string format \"$value\""
        }
        if {$who eq "" || [string match *a* $who]} {
            set who ugo
        }
        set mask 0
        foreach w [split $who {}] {
            set shift [dict get {u 6 g 3 o 0} $w]
            foreach p [split $perms {}] {
                switch -- $p {
                    r {set mask [expr {$mask | (4 << $shift)}]}
                    w {set mask [expr {$mask | (2 << $shift)}]}
                    x {set mask [expr {$mask | (1 << $shift)}]}
                    X {
                        if {$isDir || ($old & 0o111)} {
                            set mask [expr {$mask | (1 << $shift)}]
                        }
                    }
                    s {
                        if {$w eq "u"} {set mask [expr {$mask | 0o4000}]}
                        if {$w eq "g"} {set mask [expr {$mask | 0o2000}]}
                    }
                    t {set mask [expr {$mask | 0o1000}]}
                }
            }
        }
        switch -- $op {
            + {set mode [expr {$mode | $mask}]}
            - {set mode [expr {$mode & ~$mask}]}
            = {
                set clear 0
                foreach w [split $who {}] {
                    set clear [expr {$clear | (7 << [dict get {u 6 g 3 o 0} $w])}]
                }
                set mode [expr {($mode & ~$clear) | $mask}]
            }
        }
    }
    return [expr {$mode & 0o7777}]
}

# ---------------------------------------------------------------------------
# Resolving paths through stored links
# ---------------------------------------------------------------------------

# The path in the index that a path of the mount names, following links on
# its way (and at its end unless followLast is 0). A link that cannot be
# followed (its target is outside the archive, missing, or a directory the
# path has already passed through, which would make a walk endless) is no
# directory: below it nothing exists (ENOENT); at the end of the path it is
# returned itself, and presented as a link.
proc ::vfs::pakvol::Real {id path {followLast 1}} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(links)} {
        return $path
    }
    set hops 0
    ResolveFrom $id {} {{}} [split $path /] $followLast hops
}

# Resolves the components parts below the index directory real, whose chain
# of index directories from the root is chain.
proc ::vfs::pakvol::ResolveFrom {id real chain parts followLast hopsVar} {
    upvar #0 ::vfs::pakvol::mount$id M
    upvar 1 $hopsVar hops
    variable maxHops
    set n [llength $parts]
    set i 0
    foreach comp $parts {
        incr i
        if {$comp eq ""} {
            continue
        }
        set cand [expr {$real eq "" ? $comp : "$real/$comp"}]
        if {![info exists M(link,$cand)] || ($i == $n && !$followLast)} {
            set real $cand
            lappend chain $real
            continue
        }
        if {[incr hops] > $maxHops} {
            Posix ELOOP
        }
        set target [LinkTarget $id $real $M(link,$cand) hops]
        if {$target eq "" || $target in $chain
                || [string first $target/ $real/] == 0} {
            if {$i == $n} {
                return $cand
            }
            Posix ENOENT
        }
        set real $target
        lappend chain $real
    }
    return $real
}

# The index path a link in directory dir points to, with the links on the
# way followed; "" when it points outside the archive, or at nothing, or at a
# link that cannot be followed.
proc ::vfs::pakvol::LinkTarget {id dir target hopsVar} {
    upvar #0 ::vfs::pakvol::mount$id M
    upvar 1 $hopsVar hops
    if {[string index $target 0] eq "/" || $target eq ""} {
        return {}
    }
    set parts [expr {$dir eq "" ? {} : [split $dir /]}]
    foreach comp [split $target /] {
        switch -- $comp {
            "" - . {}
            .. {
                if {![llength $parts]} {
                    return {}
                }
                set parts [lrange $parts 0 end-1]
            }
            default {lappend parts $comp}
        }
    }
    if {[catch {ResolveFrom $id {} {{}} $parts 1 hops} real]
            || [info exists M(link,$real)]
            || [catch {$M(index) get $real}]} {
        return {}
    }
    return $real
}

# ---------------------------------------------------------------------------
# Links made and read by path: vfs::pakvol::Link, vfs::pakvol::Readlink
# ---------------------------------------------------------------------------

# The path normalized as Tcl does it, without the hook's resolving of links.
proc ::vfs::pakvol::NormalizePath {path} {
    variable native
    if {[info exists native(normalize)]} {
        return [$native(normalize) $path]
    }
    file normalize $path
}

# The mount id and relative path of a full path inside a pakvol mount, or {}
# when it lies in none. The last component is not resolved.
proc ::vfs::pakvol::Locate {path} {
    variable mounted
    if {![dict size $mounted]} {
        return {}
    }
    if {[catch {NormalizePath $path} path]} {
        return {}
    }
    set best {}
    set bestLength -1
    dict for {mountpoint id} $mounted {
        set length [string length $mountpoint]
        if {$length <= $bestLength} {
            continue
        }
        if {$path eq $mountpoint} {
            set best [list $id {}]
            set bestLength $length
        } elseif {[string first [string trimright $mountpoint /]/ $path] == 0} {
            set rest [string range $path [string length [string trimright $mountpoint /]/] end]
            set best [list $id $rest]
            set bestLength $length
        }
    }
    return $best
}

# Makes a symbolic link at path (inside a writable mount) to target, stored
# as given; target need not exist. Errors are those of file link.
proc ::vfs::pakvol::Link {path target} {
    if {[::pakvol::mount holds $path]} {
        return [::pakvol::mount link $path $target]
    }
    set where [Locate $path]
    if {![llength $where]} {
        return -code error "could not create new link \"$path\": it is not\
            inside a pakvol mount"
    }
    lassign $where id rel
    upvar #0 ::vfs::pakvol::mount$id M
    AsTclError "could not create new link \"$path\": " {
        Writable $id
        if {$rel eq ""} {
            Posix EEXIST
        }
        set real [Real $id $rel 0]
        if {![catch {$M(index) get $real}]} {
            Posix EEXIST
        }
        CheckCreate $id $real
        $M(index) set $real [clock seconds] {}
        set M(link,$real) $target
        incr M(links)
        Touch $id $real
    }
    return $target
}

# The target of the link at path, as stored. A path that is no link gives
# EINVAL, a missing one ENOENT, with the messages of file readlink.
proc ::vfs::pakvol::Readlink {path} {
    if {[::pakvol::mount holds $path]} {
        return [::pakvol::mount readlink $path]
    }
    set where [Locate $path]
    if {![llength $where]} {
        return -code error "could not read link \"$path\": it is not inside\
            a pakvol mount"
    }
    lassign $where id rel
    upvar #0 ::vfs::pakvol::mount$id M
    AsTclError "could not read link \"$path\": " {
        set real [Real $id $rel 0]
        Entry $id $real
        if {![info exists M(link,$real)]} {
            Posix EINVAL
        }
    }
    return $M(link,$real)
}
