# vfs::pakvol -- what tclvfs does not pass to a driver, taken at Tcl's own
# commands: the access flags of `open`, `chan truncate`, `file rename`,
# `file copy` of links and directories, `file link`, `file readlink`, links
# in `file normalize`, `file lstat` and `file type` of links, and the
# permission and hidden types of `glob`. Each hook acts only on paths (or
# channels) of a pakvol mount and hands every other call to the command it
# replaced, with the same arguments; they are installed by the first mount.
# Part of the package vfs::pakvol, sourced after pakvol.tcl.

namespace eval ::vfs::pakvol {
    # Whether the hooks are installed; the replaced commands, by name.
    variable hooked 0
    variable native
    # The access flags of the open under way: {normalized-path flags}; the
    # flags of each access argument seen ("" when it is none).
    variable openNote {}
    variable accessFlags
}

proc ::vfs::pakvol::InstallCommandHooks {} {
    variable hooked
    variable native
    if {$hooked} {
        return
    }
    set hooked 1
    set map [namespace ensemble configure ::file -map]
    foreach sub {link readlink rename copy normalize lstat type} {
        set native($sub) [dict get $map $sub]
    }
    namespace ensemble configure ::file -map [dict replace $map \
        link ::vfs::pakvol::FileLink readlink ::vfs::pakvol::FileReadlink \
        rename ::vfs::pakvol::FileRename copy ::vfs::pakvol::FileCopy \
        normalize ::vfs::pakvol::FileNormalize lstat ::vfs::pakvol::FileLstat \
        type ::vfs::pakvol::FileType]
    set map [namespace ensemble configure ::chan -map]
    set native(truncate) [dict get $map truncate]
    namespace ensemble configure ::chan -map [dict replace $map \
        truncate ::vfs::pakvol::ChanTruncate]
    rename ::glob ::vfs::pakvol::NativeGlob
    interp alias {} ::glob {} ::vfs::pakvol::Glob
    rename ::open ::vfs::pakvol::NativeOpen
    interp alias {} ::open {} ::vfs::pakvol::OpenHook
}

# The return options that pass on an error of a command a hook replaced (its
# message r, its options opts) as the command gives it when called by its
# own name: without the line of the hook's call (the last one, or with
# which "first" everything from the first).
proc ::vfs::pakvol::Rethrow {opts r {which last}} {
    set info [dict get $opts -errorinfo]
    if {$which eq "first"} {
        # A command that adds no lines of its own, called through uplevel.
        set cut [string first "\n    while executing\n" $info]
    } else {
        set cut [expr {max([string last "\n    invoked from within\n" $info],
                           [string last "\n    while executing\n" $info])}]
    }
    if {$cut >= 0} {
        set info [string range $info 0 [expr {$cut - 1}]]
    }
    set options [list -code error -errorcode [dict get $opts -errorcode]]
    if {$info ne $r} {
        lappend options -errorinfo $info
    }
    return $options
}

proc ::vfs::pakvol::WrongArgs {usage} {
    return -code error -level 2 -errorcode {TCL WRONGARGS} \
        "wrong # args: should be \"$usage\""
}

# file link ?-linktype? linkName ?target?: inside a mount, reads or makes a
# symbolic link (a hard link is refused with EPERM); as on disk, the target
# must exist and the link must not.
proc ::vfs::pakvol::FileLink {args} {
    variable native
    set n [llength $args]
    if {$n < 1 || $n > 3} {
        WrongArgs "file link ?-linktype? linkname ?target?"
    }
    set linkName [lindex $args end-[expr {$n == 1 ? 0 : 1}]]
    if {![llength [Locate $linkName]]} {
        if {[catch {$native(link) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    if {$n == 1} {
        return [Readlink $linkName]
    }
    set type -symbolic
    if {$n == 3} {
        set type [::tcl::prefix match -message option {-symbolic -hard} [lindex $args 0]]
    }
    set target [lindex $args end]
    set parent [file dirname $linkName]
    # As Tcl has it on disk: a relative target of a symbolic link must exist
    # seen from the link's directory, one of a hard link from here.
    set seen $target
    if {$type eq "-symbolic" && [file pathtype $target] eq "relative"} {
        set seen [file join $parent $target]
    }
    if {![file exists $seen]} {
        if {![file isdirectory $parent]} {
            return -code error -errorcode [list POSIX ENOENT {no such file or directory}] \
                "could not create new link \"$linkName\": no such file or directory"
        }
        return -code error -errorcode [list POSIX ENOENT {no such file or directory}] \
            "could not create new link \"$linkName\": target \"$target\" doesn't exist"
    }
    if {[file exists $linkName]} {
        return -code error -errorcode [list POSIX EEXIST [PosixMessage EEXIST]] \
            "could not create new link \"$linkName\": that path already exists"
    }
    if {$type eq "-hard"} {
        return -code error -errorcode [list POSIX EPERM [PosixMessage EPERM]] \
            "could not create new link \"$linkName\" pointing to \"$target\":\
            [PosixMessage EPERM]"
    }
    Link $linkName $target
}

# file normalize: as on disk, the links on the way to the last component of
# a path inside a mount are resolved (tclvfs leaves paths as they are).
proc ::vfs::pakvol::FileNormalize {args} {
    variable native
    if {[llength $args] != 1} {
        WrongArgs "file normalize name"
    }
    set path [lindex $args 0]
    if {[lsearch -exact [file split $path] ..] >= 0
            && ![catch {LinksBeforeDots $path} resolved] && $resolved ne ""} {
        # A link before a .. is followed first, as on disk.
        set path $resolved
        set args [list $path]
    }
    set where [Locate $path]
    if {![llength $where]} {
        if {[catch {$native(normalize) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    lassign $where id rel
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(links) || $rel eq "" || [catch {AsTclError "" {Real $id $rel 0}} real]} {
        if {[catch {$native(normalize) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    if {$real eq ""} {
        return $M(mountpoint)
    }
    return [string trimright $M(mountpoint) /]/$real
}

# An absolute form of path in which each component followed by more is
# resolved, when it is a link of a mount, before the next .. applies; ""
# when no link of a mount is on the way.
proc ::vfs::pakvol::LinksBeforeDots {path} {
    set parts [file split [file join [pwd] $path]]
    set followed 0
    set done [list [lindex $parts 0]]
    set n [llength $parts]
    for {set i 1} {$i < $n} {incr i} {
        set comp [lindex $parts $i]
        switch -- $comp {
            . {continue}
            .. {
                if {[llength $done] > 1} {
                    set done [lrange $done 0 end-1]
                }
                continue
            }
        }
        lappend done $comp
        if {$i == $n - 1} {
            break
        }
        set where [Locate [file join {*}$done]]
        if {[llength $where]} {
            lassign $where id rel
            upvar #0 ::vfs::pakvol::mount$id M
            if {$M(links) && $rel ne "" && ![catch {AsTclError "" {Real $id $rel}} real]
                    && $real ne $rel} {
                set followed 1
                set done [file split $M(mountpoint)]
                if {$real ne ""} {
                    lappend done {*}[split $real /]
                }
            }
        }
    }
    if {!$followed} {
        return {}
    }
    file join {*}$done
}

# The stat list of the link that path names itself inside a mount, or ""
# when it names no link there (tclvfs has one stat for stat and lstat).
proc ::vfs::pakvol::LinkStat {path} {
    set where [Locate $path]
    if {![llength $where]} {
        return {}
    }
    lassign $where id rel
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(links) || $rel eq "" || [catch {AsTclError "" {Real $id $rel 0}} real]
            || ![info exists M(link,$real)]} {
        return {}
    }
    AsTclError "" {Stat $id $real}
}

proc ::vfs::pakvol::FileLstat {args} {
    variable native
    variable tcl8
    set n [llength $args]
    if {$n < 1 || $n > 2 || ($n == 1 && $tcl8)} {
        WrongArgs [expr {$tcl8 ? "file lstat name varName" : "file lstat name ?varName?"}]
    }
    set stat [LinkStat [lindex $args 0]]
    if {![llength $stat]} {
        if {$n == 2} {
            # The variable is the caller's, named as the caller named it.
            if {[catch {uplevel 1 [list $native(lstat) {*}$args]} r o]} {
                return {*}[Rethrow $o $r first] $r
            }
            return $r
        }
        if {[catch {$native(lstat) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    if {$n == 1} {
        return $stat
    }
    uplevel 1 [list array set [lindex $args 1] $stat]
    return
}

proc ::vfs::pakvol::FileType {args} {
    variable native
    if {[llength $args] != 1} {
        WrongArgs "file type name"
    }
    if {[llength [LinkStat [lindex $args 0]]]} {
        return link
    }
    if {[catch {$native(type) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
}

proc ::vfs::pakvol::FileReadlink {args} {
    variable native
    if {[llength $args] != 1} {
        WrongArgs "file readlink name"
    }
    if {![llength [Locate [lindex $args 0]]]} {
        if {[catch {$native(readlink) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    Readlink [lindex $args 0]
}

# glob: tclvfs hands a driver the type letters of -types but not the
# permission ones (r, w, x, readonly) nor hidden, so the names found inside a
# mount are filtered here, by the access checks and, for hidden, a leading
# dot; without hidden, names with a leading dot are left out unless the
# pattern starts with a dot, as on disk. Names outside every mount come from
# the native glob as they are.
proc ::vfs::pakvol::Glob {args} {
    variable mounted
    if {![dict size $mounted]} {
        if {[catch {::vfs::pakvol::NativeGlob {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    set perms {}
    set base {}
    set nocomplain 0
    set tails 0
    set patterns {}
    for {set i 0} {$i < [llength $args]} {incr i} {
        set word [lindex $args $i]
        if {[string index $word 0] eq "-" && [catch {
            ::tcl::prefix match {-directory -join -nocomplain -path -tails -types --} $word
        } word]} {
            # An option that the native glob will judge.
            if {[catch {::vfs::pakvol::NativeGlob {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
        }
        switch -exact -- $word {
            -directory {set base [list dir [lindex $args [incr i]]]}
            -path      {set base [list path [lindex $args [incr i]]]}
            -types {
                foreach type [lindex $args [incr i]] {
                    if {$type in {r w x readonly hidden}} {
                        lappend perms $type
                    }
                }
            }
            -nocomplain {set nocomplain 1}
            -tails {set tails 1}
            -join {}
            -- {
                set patterns [lrange $args [incr i] end]
                break
            }
            default {
                if {[string index $word 0] eq "-"} {
                    # An option that the native glob will judge.
                    if {[catch {::vfs::pakvol::NativeGlob {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
                }
                set patterns [lrange $args $i end]
                break
            }
        }
    }
    # As on disk, a name starting with a dot is found only by a pattern that
    # starts with one (or may), or as hidden.
    set dots [expr {"hidden" in $perms}]
    foreach pattern $patterns {
        if {[string index [lindex [split $pattern /] end] 0] in {. \{ \[ \\}} {
            set dots 1
        }
    }
    if {![llength $perms] && $dots} {
        if {[catch {::vfs::pakvol::NativeGlob {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    if {[catch {NativeGlob {*}$args} found o]} {
        return {*}[Rethrow $o $found] $found
    }
    set result {}
    # Whether the names of a folder lie in a mount, by folder.
    set inMount {}
    foreach name $found {
        if {![llength $perms] && ![string match .* $name] && ![string match */.* $name]} {
            # No dot name: nothing to leave out.
            lappend result $name
            continue
        }
        set full $name
        if {$tails} {
            lassign $base kind dir
            if {$kind eq "path"} {
                set dir [file dirname $dir]
            }
            set full [JoinName $dir $name]
        } elseif {[string index $full 0] eq "~"} {
            set full ./$full
        }
        set dir [file dirname $full]
        if {![dict exists $inMount $dir]} {
            dict set inMount $dir [expr {[llength [Locate $full]] > 0}]
        }
        if {[file tail $full] in {. ..} || ![dict get $inMount $dir]
                || (($dots || ![IsDotName [file tail $full]])
                    && [HasPerms $full $perms])} {
            lappend result $name
        }
    }
    # Tcl 9's glob gives an empty result where Tcl 8's fails.
    if {![llength $result] && [llength $found] && !$nocomplain
            && $::vfs::pakvol::globNoMatchFails} {
        set s [expr {[llength $patterns] > 1 ? "s" : ""}]
        return -code error -errorcode {TCL OPERATION GLOB NOMATCH} \
            "no files matched glob pattern$s \"[join $patterns]\""
    }
    return $result
}

# dir/name, also for a name starting with ~, which file join would take for
# a home directory.
proc ::vfs::pakvol::JoinName {dir name} {
    if {[string index $name 0] eq "~" && $::vfs::pakvol::tildeIsHome} {
        set name ./$name
    }
    file join $dir $name
}

# Whether a name (as file tail gives it: ./~x for ~x) starts with a dot.
proc ::vfs::pakvol::IsDotName {name} {
    expr {[string match .* $name] && ![string match ./~* $name]}
}

proc ::vfs::pakvol::HasPerms {path perms} {
    foreach perm $perms {
        switch -exact -- $perm {
            r        {set ok [file readable $path]}
            w        {set ok [file writable $path]}
            x        {set ok [file executable $path]}
            readonly {set ok [expr {![file writable $path]}]}
            hidden   {set ok [IsDotName [file tail $path]]}
        }
        if {!$ok} {
            return 0
        }
    }
    return 1
}

# ---------------------------------------------------------------------------
# open: the access flags
# ---------------------------------------------------------------------------

# Notes the access flags of an open of a path inside a mount for the handler,
# which tclvfs tells only "a" or "a+" for several of them (see Open).
proc ::vfs::pakvol::OpenHook {args} {
    variable mounted
    variable openNote
    set n [llength $args]
    if {$n < 1 || $n > 3} {
        WrongArgs "open fileName ?access? ?permissions?"
    }
    variable accessFlags
    set openNote {}
    # A read needs no note: the handler reads any open it is told is one.
    if {$n >= 2 && [dict size $mounted]} {
        set access [lindex $args 1]
        if {![info exists accessFlags($access)]} {
            if {[catch {AccessFlags $access} flags]} {
                set flags {}
            }
            set accessFlags($access) $flags
        }
        set flags $accessFlags($access)
        if {[llength $flags] && $flags ne "RDONLY"
                && [string index [lindex $args 0] 0] ne "|"
                && ![catch {::vfs::pakvol::NormalizePath [lindex $args 0]} path]} {
            set openNote [list $path $flags]
        }
    }
    if {[catch {::vfs::pakvol::NativeOpen {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
}

# The POSIX flags an access argument of open stands for; an error for what
# open itself would refuse.
proc ::vfs::pakvol::AccessFlags {access} {
    if {[regexp {^([rwa])(\+?b?|b\+?)$} $access -> letter rest]} {
        set rw [expr {[string match *+* $rest] ? "RDWR"
                      : $letter eq "r" ? "RDONLY" : "WRONLY"}]
        switch -- $letter {
            r {return [list $rw]}
            w {return [list $rw CREAT TRUNC]}
            a {
                # a+ only starts at the end; a writes every byte there.
                return [expr {$rw eq "RDWR" ? {RDWR CREAT} : {WRONLY CREAT APPEND}}]
            }
        }
    }
    set flags {}
    foreach flag $access {
        if {$flag ni {RDONLY WRONLY RDWR APPEND BINARY CREAT EXCL NOCTTY NONBLOCK TRUNC}} {
            return -code error "not an access flag"
        }
        lappend flags $flag
    }
    if {![llength $flags]} {
        return -code error "no access flags"
    }
    return $flags
}

# The handler's side: the flags noted for the path being opened, when they
# agree with tclvfs's mode (a note left by an open that never reached the
# handler names another open); else "". The note is used once.
proc ::vfs::pakvol::TakeOpenNote {root relative mode} {
    variable openNote
    if {![llength $openNote]} {
        return {}
    }
    lassign $openNote path flags
    set openNote {}
    set here [expr {$relative eq "" ? $root : "[string trimright $root /]/$relative"}]
    if {$path ne $here} {
        return {}
    }
    set writes [expr {"WRONLY" in $flags || "RDWR" in $flags}]
    set class [expr {!$writes ? "r" : "TRUNC" in $flags ? "w" : "a"}]
    if {$class eq "r"} {
        set expected {{} r}
    } else {
        set expected [list $class[expr {"RDWR" in $flags ? "+" : ""}]]
    }
    if {$mode ni $expected} {
        return {}
    }
    return $flags
}

# ---------------------------------------------------------------------------
# chan truncate
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::ChanTruncate {args} {
    variable native
    variable mem
    set n [llength $args]
    if {$n < 1 || $n > 2} {
        WrongArgs "chan truncate channelId ?length?"
    }
    set chan [lindex $args 0]
    set token [ChanToken $chan]
    if {$token eq "" || !$mem($token,writer)} {
        if {[catch {$native(truncate) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    # Flushes what is buffered for output and drops what is buffered for
    # input, as truncation does.
    seek $chan [tell $chan]
    if {$n == 2} {
        set length [lindex $args 1]
        if {![string is wideinteger -strict $length]} {
            # Tcl's own message for a bad integer.
            if {[catch {$native(truncate) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
        }
        if {$length < 0} {
            return -code error "cannot truncate to negative length of file"
        }
    } else {
        set length [tell $chan]
    }
    TruncateChan $token $length
    return
}

# ---------------------------------------------------------------------------
# file rename and file copy
# ---------------------------------------------------------------------------

# Splits the words of file rename or file copy into the -force flag and the
# paths; "" when an option is not -force or --, which the native command
# judges.
proc ::vfs::pakvol::CopyWords {words} {
    set force 0
    set i 0
    for {} {$i < [llength $words]} {incr i} {
        set word [lindex $words $i]
        if {$word eq "-force"} {
            set force 1
        } elseif {$word eq "--"} {
            incr i
            break
        } elseif {[string index $word 0] eq "-"} {
            return {}
        } else {
            break
        }
    }
    list $force [lrange $words $i end]
}

# file rename inside one mount moves the entries in the index, with their
# modes and links, and keeps the files open on them open (as on disk, they go
# on writing the file under its new name). What is not a plain move of one
# existing source to a free place in the same writable mount goes to the
# native command, which copies and deletes, or gives its errors.
proc ::vfs::pakvol::FileRename {args} {
    variable native
    set parsed [CopyWords $args]
    if {![llength $parsed] || [llength [lindex $parsed 1]] < 2} {
        if {[llength $parsed] && [llength [lindex $parsed 1]] < 2} {
            WrongArgs "file rename ?-option value ...? source ?source ...? target"
        }
        if {[catch {$native(rename) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    lassign $parsed force paths
    if {[llength $paths] != 2 || [catch {RenamePlan {*}$paths} plan] || ![llength $plan]} {
        if {[catch {$native(rename) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    lassign $plan id from to
    upvar #0 ::vfs::pakvol::mount$id M
    if {![catch {$M(index) get $to}]} {
        if {!$force || ![ReplaceTarget $id $from $to]} {
            if {[catch {$native(rename) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
        }
    }
    MoveEntry $id $from $to
    return
}

# The mount id and the index paths of a rename of source to target, or {}
# when it is no move within one writable mount.
proc ::vfs::pakvol::RenamePlan {source target} {
    set src [Locate $source]
    set dst [Locate $target]
    if {![llength $src] || ![llength $dst] || [lindex $src 0] != [lindex $dst 0]} {
        return {}
    }
    set id [lindex $src 0]
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(writable) || [lindex $src 1] eq ""} {
        return {}
    }
    set from [Real $id [lindex $src 1] 0]
    if {[catch {$M(index) get $from}]} {
        return {}
    }
    set to [Real $id [lindex $dst 1] 0]
    if {![catch {$M(index) get [Real $id [lindex $dst 1]]} entry]
            && [llength $entry] == 1} {
        # Into an existing directory, under the source's name.
        set to [Real $id [lindex $dst 1]]
        set name [lindex [split $from /] end]
        set to [expr {$to eq "" ? $name : "$to/$name"}]
    }
    if {$to eq $from || [string first $from/ $to/] == 0} {
        return {}
    }
    set parent [Parent $to]
    if {[catch {$M(index) get $parent} entry] || [llength $entry] != 1
            || [string length [encoding convertto utf-8 [lindex [split $to /] end]]] > 255} {
        return {}
    }
    list $id $from $to
}

# With -force, an existing target of the same kind gives way (a directory
# only when empty); returns 0 when the native command must judge.
proc ::vfs::pakvol::ReplaceTarget {id from to} {
    upvar #0 ::vfs::pakvol::mount$id M
    set a [$M(index) get $from]
    set b [$M(index) get $to]
    if {([llength $a] == 1) != ([llength $b] == 1)} {
        return 0
    }
    if {[llength $b] == 1} {
        if {[llength [$M(index) list $to]]} {
            return 0
        }
    } else {
        UnlinkNodes $id $to
    }
    $M(index) unset $to
    DropAttrs $id $to
    return 1
}

# Moves the entry at from, with everything below it, to the free path to.
proc ::vfs::pakvol::MoveEntry {id from to} {
    upvar #0 ::vfs::pakvol::mount$id M
    set index $M(index)
    CopyEntry $index $from $to
    set entry [$index get $from]
    if {[llength $entry] == 1} {
        # A directory set over itself loses its subtree; then it can go.
        $index set $from [lindex $entry 0]
    }
    $index unset $from
    MoveAttrs $id $from $to
    MoveNodes $id $from $to
    foreach kind {ino pendingAt} {
        set keys [array names M -exact $kind,$from]
        lappend keys {*}[array names M -glob $kind,[GlobQuote $from/]*]
        foreach key $keys {
            set rest [string range $key [string length $kind,$from] end]
            set M($kind,$to$rest) $M($key)
            unset M($key)
        }
    }
    Touch $id $from
    Touch $id $to
}

proc ::vfs::pakvol::CopyEntry {index from to} {
    set entry [$index get $from]
    if {[llength $entry] != 1} {
        $index set $to [lindex $entry 0] [lindex $entry 2]
        return
    }
    $index set $to [lindex $entry 0]
    foreach name [$index list $from] {
        CopyEntry $index $from/$name $to/$name
    }
    $index setmtime $to [lindex $entry 0]
}

# file copy into a mount: a symbolic link is copied as a link (tclvfs has no
# way to make one, so Tcl's copy would open the link's target and fail on a
# directory, leaving an empty file), a directory copied onto an existing one
# or into a missing folder is refused as on disk (Tcl's copy through tclvfs
# would merge or nest it, or make the folders), and a copied file or
# directory keeps its permissions, a directory its time. The rest is Tcl's
# copy.
proc ::vfs::pakvol::FileCopy {args} {
    variable native
    set parsed [CopyWords $args]
    if {![llength $parsed]} {
        if {[catch {$native(copy) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    lassign $parsed force paths
    if {[llength $paths] < 2} {
        WrongArgs "file copy ?-option value ...? source ?source ...? target"
    }
    set target [lindex $paths end]
    if {![llength [Locate $target]]} {
        if {[catch {$native(copy) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    set sources [lrange $paths 0 end-1]
    if {[llength $sources] > 1 && ![file isdirectory $target]} {
        if {[catch {$native(copy) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
    }
    foreach source $sources {
        set final $target
        if {[file isdirectory $target]} {
            set final [JoinName $target [file tail $source]]
        }
        if {[catch {file lstat $source st}]} {
            if {[catch {$native(copy) {*}$args} r o]} {return {*}[Rethrow $o $r] $r}; return $r
        }
        if {![catch {file readlink $source} linkTarget]} {
            if {[file exists $final] || ![catch {file lstat $final old}]} {
                if {!$force || [file isdirectory $final]} {
                    return -code error -errorcode [list POSIX EEXIST [PosixMessage EEXIST]] \
                        "error copying \"$source\" to \"$final\": [PosixMessage EEXIST]"
                }
                file delete -- $final
            }
            Link $final $linkTarget
            continue
        }
        if {$st(type) eq "directory" && [file exists $final]} {
            return -code error -errorcode [list POSIX EEXIST [PosixMessage EEXIST]] \
                "error copying \"$source\" to \"$final\": [PosixMessage EEXIST]"
        }
        if {$st(type) eq "directory" && ![file isdirectory [file dirname $final]]} {
            # Tcl's copy would make the missing folders on the way.
            return -code error -errorcode {POSIX ENOENT {no such file or directory}} \
                "error copying \"$source\" to \"$final\": no such file or directory"
        }
        if {[catch {$native(copy) {*}[expr {$force ? "-force" : ""}] -- $source $final} r o]} {
            return {*}[Rethrow $o $r] $r
        }
        # Tcl's copy into another filesystem keeps the time of a file only.
        if {$st(type) in {file directory}
                && ![catch {file attributes $source -permissions} mode]} {
            catch {file attributes $final -permissions $mode}
        }
        if {$st(type) eq "directory"} {
            catch {file mtime $final $st(mtime)}
        }
    }
    return
}
