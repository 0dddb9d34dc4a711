# vfs::pakvol::tool -- the commands of the pakvol tool, which packs, lists,
# unpacks and checks pakvol archives from the shell. bin/pakvol is its
# launcher: it finds the packages and calls ::pakvoltool::Run.
#
#   pakvol create ?options? ARCHIVE PATH...     pakvol list ?-l? ARCHIVE ?PATTERN?
#   pakvol add ?options? ARCHIVE PATH...        pakvol cat ARCHIVE PATH...
#   pakvol rm ?-q? ARCHIVE PATH...              pakvol extract ?-q? ARCHIVE ?-C DIR? ?PATH...?
#   pakvol info ARCHIVE                         pakvol verify ?-q? ARCHIVE
#
# Each command is the proc Cmd_<name>, with its helpers beside it.
# Writing (create, add, rm) goes through the mount driver vfs::pakvol, so that
# an archive made here is laid out exactly as one written through a mount.
# Reading (list, cat, extract, info, verify) uses the core commands alone:
# the pages handle says where the archive lies, what its trailer and tables
# hold and why it cannot be read (its info and pageinfo subcommands and error
# codes), and the index is read with ::pakvol::fsindex. The tool knows no
# signature, table layout or other constant of the format.
#
# Exit status: 0 success, 1 failure or damage found, 2 usage error. Every error
# is one line on stderr. Progress goes to stderr while it is a terminal.

package require Tcl 8.6-

namespace eval ::pakvoltool {
    variable quiet 0
    variable progressShown 0
    variable progressLast 0
    # Set when a command went on past a problem it reported (exit status 1).
    variable problems 0
    # The notices told in this run.
    variable noticed {}

    # How names are shown: a backslash doubled, each control character
    # (U+0000-U+001F, U+007F-U+009F) as \xHH, so that no stored name can
    # move the cursor, clear the screen or fake a line of output.
    variable escapes [list \\ \\\\]
    for {set c 0} {$c < 0xa0} {incr c} {
        if {$c < 0x20 || $c >= 0x7f} {
            lappend escapes [format %c $c] [format {\x%02X} $c]
        }
    }
    # A byte of a name that is not UTF-8 (as U+F780 to U+F7FF, see
    # RawPath) as tar shows it, in octal: \351.
    for {set c 0x80} {$c < 0x100} {incr c} {
        lappend escapes [format %c [expr {0xF700 + $c}]] [format {\%03o} $c]
    }
    unset c
    # Set by list -raw: names as they are stored.
    variable rawNames 0

    # What a read of the tool may cost, whatever the archive says: no page
    # decodes to more than maxPageBytes (nor past the page size the archive
    # records, when smaller), and the page cache keeps at most cacheBytes
    # of decoded pages (and at most 16 pages). list and diff refuse an
    # archive with a path (names joined with /, as stored) longer than
    # maxPathBytes, PATH_MAX less its terminating zero byte: no file system
    # path can name it, and its listing could reach terabytes.
    variable maxPageBytes 67108864
    variable cacheBytes 67108864
    variable maxPathBytes 4095
    # How OpenArchive bounded the pages: the words after "more than".
    variable pageBound "the archive's page size"

    # Subcommand -> {usage options minArgs maxArgs}. Options: name -> kind,
    # where kind is flag, value, repeat (a value that may be given several
    # times, kept as a list), {enum VALUE...} or {int MIN MAX} (MAX empty for
    # no upper bound).
    variable commands {
        create {"?-compression none|zlib|zstd? ?-level N? ?-pagesize BYTES? ?-smallfilesize BYTES? ?-append-to FILE? ?-C DIR? ?-exclude PATTERN? ?-q? ?-mtime-clamp SECONDS? ?-smallest? ARCHIVE PATH..."
            {-append-to value -compression {enum none zlib zstd} -level {int 0 19}
             -pagesize {int 1 67108864} -q flag
             -smallfilesize {int 0 1073741824} -C value -exclude repeat
             -mtime-clamp {int 0 {}} -smallest flag} 2 -1}
        add {"?-compression none|zlib|zstd? ?-level N? ?-smallfilesize BYTES? ?-C DIR? ?-exclude PATTERN? ?-endoffset OFFSET? ?-q? ?-mtime-clamp SECONDS? ?-smallest? ARCHIVE PATH..."
            {-compression {enum none zlib zstd} -level {int 0 19} -q flag
             -smallfilesize {int 0 1073741824} -C value -exclude repeat
             -endoffset {int 16 {}} -mtime-clamp {int 0 {}} -smallest flag} 2 -1}
        rm {"?-endoffset OFFSET? ?-q? ARCHIVE PATH..." {-q flag -endoffset {int 16 {}}} 2 -1}
        list {"?-l? ?-raw? ?-endoffset OFFSET? ?-stored? ARCHIVE ?PATTERN?" {-l flag -raw flag -endoffset {int 16 {}} -stored flag -header repeat -cafile value -endpoint value -region value -cachedir value} 1 2}
        cat {"?-noverify? ?-endoffset OFFSET? ARCHIVE PATH..." {-noverify flag -endoffset {int 16 {}} -header repeat -cafile value -endpoint value -region value -cachedir value} 2 -1}
        extract {"?-q? ?-noverify? ?-endoffset OFFSET? ?-keep-links? ?-same-owner? ?-no-same-owner? ?-p? ?-threads N? ARCHIVE ?-C DIR? ?PATH...?"
            {-C value -q flag -noverify flag -endoffset {int 16 {}} -keep-links flag
             -same-owner flag -no-same-owner flag -p flag
             -header repeat -cafile value -endpoint value -region value -cachedir value
             -threads {int 0 16}} 1 -1}
        info {"?-endoffset OFFSET? ARCHIVE" {-endoffset {int 16 {}} -header repeat -cafile value -endpoint value -region value -cachedir value} 1 1}
        verify {"?-q? ?-endoffset OFFSET? ARCHIVE" {-q flag -endoffset {int 16 {}} -header repeat -cafile value -endpoint value -region value -cachedir value} 1 1}
        compact {"?-endoffset OFFSET? ?-q? ARCHIVE" {-q flag -endoffset {int 16 {}}} 1 1}
        diff {"?-endoffset OFFSET? ?-all? ?-exclude PATTERN? ARCHIVE DIR" {-endoffset {int 16 {}} -all flag -exclude repeat -header repeat -cafile value -endpoint value -region value -cachedir value} 2 2}
        wrap {"?-runtime FILE? ?-main SCRIPT? ?-C DIR? ?-q? APP PATH..." {-runtime value -main value -C value -q flag} 1 -1}
    }
    # The options added to a command after its first ones: a prefix that
    # named one of those still does (-e is diff's -endoffset, not -exclude).
    variable addedOptions {
        create {-mtime-clamp -smallest} add {-mtime-clamp -smallest}
        list {-stored -header -cafile -endpoint -region -cachedir}
        cat {-header -cafile -endpoint -region -cachedir}
        extract {-keep-links -same-owner -no-same-owner -p -header -cafile -endpoint -region -cachedir -threads}
        info {-header -cafile -endpoint -region -cachedir}
        verify {-header -cafile -endpoint -region -cachedir}
        diff {-all -exclude -header -cafile -endpoint -region -cachedir}
    }
    # The options of a remote archive (an http://, https:// or s3://
    # address) for the commands that read one: the tool's option, the
    # remote source's. Credentials come from the environment only
    # (AWS_ACCESS_KEY_ID, ...), never from a command line that others see.
    variable remoteOptions {-header -headers -cafile -cafile -endpoint -endpoint
        -region -region -cachedir -cachedir}
    # The remote source's options of this run.
    variable remote {}
}

# ---------------------------------------------------------------------------
# Errors, warnings and progress
# ---------------------------------------------------------------------------

# Ends the command with a message; usage errors exit with 2, others with 1.
proc ::pakvoltool::Fail {message} {
    return -code error -level 1 -errorcode {PAKVOL FAIL} $message
}

proc ::pakvoltool::UsageFail {message} {
    return -code error -level 1 -errorcode {PAKVOL USAGE} $message
}

proc ::pakvoltool::Usage {command} {
    variable commands
    UsageFail "usage: pakvol $command [lindex [dict get $commands $command] 0]"
}

# A problem that does not stop the command, which then exits with 1.
proc ::pakvoltool::Warn {message} {
    variable problems
    incr problems
    ProgressClear
    puts stderr "pakvol: [OneLine $message]"
}

# A notice that changes nothing of the exit status, told once a run and
# not with -q.
proc ::pakvoltool::Notice {message} {
    variable noticed
    variable quiet
    if {$quiet || [dict exists $noticed $message]} {
        return
    }
    dict set noticed $message 1
    ProgressClear
    puts stderr "pakvol: [OneLine $message]"
}

# A message as one line: its line breaks become "; ", and other control
# characters (in a path from the disk, say) are shown as \xHH.
proc ::pakvoltool::OneLine {text} {
    variable escapes
    string map [lrange $escapes 2 end] [string map {\n "; "} [string trim $text]]
}

# Progress is for a person watching: only on a terminal (Tcl gives a terminal
# channel the -mode option), at most ten updates a second, never with -q.
proc ::pakvoltool::ProgressWanted {} {
    variable quiet
    expr {!$quiet && [dict exists [fconfigure stderr] -mode]}
}

proc ::pakvoltool::Progress {text} {
    variable progressShown
    variable progressLast
    if {![ProgressWanted]} {
        return
    }
    set now [clock milliseconds]
    if {$now - $progressLast < 100} {
        return
    }
    set progressLast $now
    set progressShown 1
    puts -nonewline stderr "\r$text\033\[K"
    flush stderr
}

proc ::pakvoltool::ProgressClear {} {
    variable progressShown
    if {$progressShown} {
        puts -nonewline stderr "\r\033\[K"
        flush stderr
        set progressShown 0
    }
}

# The progress of a run over files: what is planned and done, when it
# started, the file at hand. Shown as files and bytes done of planned,
# percent, rate, time left and the current file, cut to the terminal's width.
proc ::pakvoltool::ProgressStart {command files bytes} {
    variable run [dict create command $command files $files bytes $bytes \
                      doneFiles 0 doneBytes 0 start [clock milliseconds] current {}]
}

proc ::pakvoltool::ProgressFile {name} {
    variable run
    dict set run current $name
    ShowRun
}

proc ::pakvoltool::ProgressDone {size} {
    variable run
    dict incr run doneFiles
    dict incr run doneBytes $size
    ShowRun
}

proc ::pakvoltool::ShowRun {} {
    variable run
    if {![ProgressWanted]} {
        return
    }
    dict with run {}
    set seconds [expr {max(0.001, ([clock milliseconds] - $start) / 1000.0)}]
    set share [expr {$bytes > 0 ? double($doneBytes) / $bytes
                     : $files > 0 ? double($doneFiles) / $files : 1.0}]
    # Without the tool's name, which the line that replaces it has: the
    # current file gets more of an 80-column terminal.
    set text "$command: $doneFiles/$files files, [MiB $doneBytes]/[MiB $bytes] MiB,\
        [expr {int(100 * $share)}]%, [MiB [expr {$doneBytes / $seconds}]] MiB/s"
    if {$share > 0 && $share < 1} {
        set left [expr {round($seconds * (1 - $share) / $share)}]
        append text ", [format %d:%02d [expr {$left / 60}] [expr {$left % 60}]] left"
    }
    set width [TerminalWidth]
    set room [expr {$width - [string length $text] - 2}]
    if {$room > 5 && $current ne ""} {
        if {[string length $current] > $room} {
            set current ...[string range $current end-[expr {$room - 4}] end]
        }
        append text ", $current"
    }
    Progress [string range $text 0 $width-1]
}

# Columns of the terminal stderr shows on, less one: COLUMNS, else what
# stty says of the controlling terminal, else 80.
proc ::pakvoltool::TerminalWidth {} {
    variable terminalWidth
    if {![info exists terminalWidth]} {
        set terminalWidth 80
        if {[info exists ::env(COLUMNS)] && [string is integer -strict $::env(COLUMNS)]
                && $::env(COLUMNS) > 20} {
            set terminalWidth $::env(COLUMNS)
        } elseif {![catch {exec stty size </dev/tty 2>/dev/null} size]
                  && [llength $size] == 2 && [string is integer -strict [lindex $size 1]]
                  && [lindex $size 1] > 20} {
            set terminalWidth [lindex $size 1]
        }
    }
    expr {$terminalWidth - 1}
}

# The one line that ends a run on a terminal: files, bytes, the archive's
# size (without its head), ratio and time.
proc ::pakvoltool::Summary {archiveBytes} {
    variable run
    if {![ProgressWanted] || ![info exists run]} {
        return
    }
    ProgressClear
    dict with run {}
    set ratio [expr {$archiveBytes > 0 ? [format %.2f [expr {double($doneBytes) / $archiveBytes}]] : "-"}]
    puts stderr "pakvol: $command: [Count $doneFiles file], [MiB $doneBytes] MiB, archive\
        [MiB $archiveBytes] MiB, ratio $ratio,\
        [format %.1f [expr {([clock milliseconds] - $start) / 1000.0}]] s"
}

proc ::pakvoltool::Count {n what} {
    expr {$n == 1 ? "1 $what" : "$n ${what}s"}
}

proc ::pakvoltool::MiB {bytes} {
    format %.1f [expr {$bytes / 1048576.0}]
}

# ---------------------------------------------------------------------------
# Packages
# ---------------------------------------------------------------------------

proc ::pakvoltool::Require {package} {
    if {[catch {package require $package @PROJECT_VERSION@} msg]} {
        Fail "cannot load the package $package: $msg"
    }
}

# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

# Splits the words after the subcommand into options (a dict, flags set to 1)
# and positional arguments. Options may stand anywhere before "--"; unique
# prefixes are accepted.
proc ::pakvoltool::ParseArgs {command words} {
    variable commands
    variable quiet
    variable addedOptions
    lassign [dict get $commands $command] usage optionKinds min max
    set opts {}
    set positional {}
    set names [lsort [dict keys $optionKinds]]
    set added [expr {[dict exists $addedOptions $command] ? [dict get $addedOptions $command] : {}}]
    set first [lmap name $names {expr {$name in $added ? [continue] : $name}}]
    for {set i 0} {$i < [llength $words]} {incr i} {
        set word [lindex $words $i]
        if {$word eq "--"} {
            lappend positional {*}[lrange $words $i+1 end]
            break
        }
        if {[string index $word 0] ne "-" || $word eq "-"} {
            lappend positional $word
            continue
        }
        if {(![llength $first] || [catch {::tcl::prefix match $first $word} name])
                && (![llength $names] || [catch {::tcl::prefix match $names $word} name])} {
            UsageFail "$command: unknown option \"$word\"; usage: pakvol $command $usage"
        }
        set kind [dict get $optionKinds $name]
        if {$kind eq "flag"} {
            dict set opts $name 1
            continue
        }
        if {[incr i] >= [llength $words]} {
            UsageFail "$command: option \"$name\" needs a value"
        }
        set value [lindex $words $i]
        switch -exact -- [lindex $kind 0] {
            enum {
                if {$value ni [lrange $kind 1 end]} {
                    UsageFail "$command: bad value \"$value\" for $name: must be\
                        [join [lrange $kind 1 end] " or "]"
                }
            }
            int {
                lassign $kind - low high
                # Decimal digits only: Tcl would read 010 as octal, 0x10 as
                # hexadecimal.
                if {![regexp {^[0-9]{1,18}$} $value] || [scan $value %lld value] != 1
                        || $value < $low || ($high ne "" && $value > $high)} {
                    set range [expr {$high eq "" ? "of at least $low" : "from $low to $high"}]
                    UsageFail "$command: bad value \"[lindex $words $i]\" for $name: must be an integer $range"
                }
            }
            repeat {
                dict lappend opts $name $value
                continue
            }
        }
        dict set opts $name $value
    }
    if {[llength $positional] < $min || ($max >= 0 && [llength $positional] > $max)} {
        Usage $command
    }
    if {[dict exists $opts -q]} {
        set quiet 1
    }
    variable remoteOptions
    variable remote {}
    foreach {name option} $remoteOptions {
        if {[dict exists $opts $name]} {
            lappend remote $option [dict get $opts $name]
        }
    }
    list $opts $positional
}

# Whether an archive argument is the address of a remote archive.
proc ::pakvoltool::IsAddress {archive} {
    regexp {^(https?|s3)://} $archive
}

# An address as messages show it: without user, password, query or
# fragment, where secrets travel.
proc ::pakvoltool::SafeAddress {address} {
    regsub {^([a-z0-9]+://)[^/@]*@} $address {\1} address
    regsub {[?#].*$} $address {} address
    return $address
}

# Why a remote archive could not be read, from the error code
# {PAKVOL HTTP ... WHAT}: "cannot read ADDRESS: REASON".
proc ::pakvoltool::RemoteProblem {address code} {
    set what [lindex $code end]
    set words {
        CHANGED "the archive changed on the server since it was opened"
        NORANGES "the server ignores range requests, and the archive is too large to read whole"
        RANGE "the server answered with other bytes than those asked for"
        NOVERSION "the server names no version of the archive"
        CONNECT "cannot connect to the server"
        RESOLVE "cannot resolve the server's name"
        TIMEOUT "the transfer timed out or stalled"
        RECV "the connection failed while receiving"
        SEND "the connection failed while sending"
        PARTIAL "the server's answer was cut short"
        NOTHING "the server answered nothing"
        TLS "TLS failed or the server's certificate does not check out"
        REDIRECTS "too many redirects"
    }
    if {[string is integer -strict $what]} {
        set reason "HTTP status $what"
    } elseif {[dict exists $words $what]} {
        set reason [dict get $words $what]
    } else {
        set reason "the transfer failed ($what)"
    }
    return "cannot read [SafeAddress $address]: $reason"
}

# An archive path given on the command line, as index components: split at
# slashes, with empty and "." parts dropped. ".." cannot name anything stored.
proc ::pakvoltool::ArchivePath {path} {
    set parts {}
    foreach part [split $path /] {
        if {$part in {"" .}} {
            continue
        }
        if {$part eq ".."} {
            Fail "\"$path\": names with .. are never stored"
        }
        lappend parts $part
    }
    return $parts
}

# A native path that Tcl never takes for a user's home directory.
proc ::pakvoltool::Native {path} {
    expr {[string index $path 0] eq "~" ? "./$path" : $path}
}

proc ::pakvoltool::Join {dir name} {
    file join $dir [Native $name]
}

# ---------------------------------------------------------------------------
# Writing through a mount: create, add, rm
# ---------------------------------------------------------------------------

# The real file behind a path that may be a symbolic link, so that a new
# archive replaces the file the link names, not the link.
proc ::pakvoltool::LinkTarget {path} {
    set path [Native $path]
    for {set i 0} {$i < 32 && ![catch {file type $path} type] && $type eq "link"} {incr i} {
        set path [file join [file dirname $path] [Native [file readlink $path]]]
    }
    file normalize $path
}

# Takes the archive's writer lock for a run that replaces it, and holds it
# until the run ends: no mount and no other run can write the archive
# meanwhile, and the rename cannot replace a file that someone is writing.
# What a crashed writer left is rolled back first (by the lock), and scratch
# files of runs that were killed are removed: with the lock held, no run
# that could still use them is alive. A missing archive is not made by the
# lock, which is then held on a lock file beside it, so that a killed run
# leaves nothing at the archive's path. An archive with other hard links is
# refused before anything is written: the copy renamed over it would leave
# the other names on the old archive (the lock's replace refuses it too, for
# a link made meanwhile). Returns the lock handle.
proc ::pakvoltool::LockArchive {command target} {
    Require vfs::pakvol::c
    if {[catch {::pakvol::lock $target} lock opts]} {
        set code [dict get $opts -errorcode]
        switch -- [lindex $code 1] {
            LOCKED {
                Fail "$command: \"$target\" is being written by another process"
            }
            IO {
                # The folder that cannot take the lock's file cannot take the
                # scratch file beside it either.
                Fail "$command: cannot write \"$target\": the scratch file\
                    \"[ScratchFile $target]\" cannot be created: [lindex $code 3]"
            }
        }
        Fail "$command: $lock"
    }
    if {![catch {file stat $target st}] && $st(nlink) > 1} {
        $lock release
        Fail "$command: \"$target\" has $st(nlink) hard links, which replacing it would break:\
            nothing is changed (write it through a read-write mount, which writes in place,\
            or give it a file of its own first)"
    }
    # The lock file of a missing archive is the lock's own while it is held.
    set lockFile [file join [file dirname $target] .[file tail $target].pakvol-lock]
    set pattern .[string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\] \{ \\\{ \} \\\}} [file tail $target]].pakvol-*
    foreach stale [glob -nocomplain -directory [file dirname $target] $pattern] {
        if {$stale ne $lockFile || [file exists $target]} {
            catch {file delete -force $stale}
        }
    }
    return $lock
}

# The scratch file beside an archive that this process writes.
proc ::pakvoltool::ScratchFile {target} {
    file join [file dirname $target] .[file tail $target].pakvol-[pid]
}

# Whether a file to put an archive after is a script rather than an
# executable: no zero byte in its first 64 KiB, which every executable format
# has in its header.
proc ::pakvoltool::ScriptHead {path} {
    set f [open $path rb]
    try {
        expr {[string first \0 [read $f 65536]] < 0}
    } finally {
        close $f
    }
}

# Runs body with a read-write mount of a scratch copy of the archive, and puts
# the copy in place of the archive once the mount is closed. A crash or an
# interrupt therefore never leaves a half-written archive: the archive file
# keeps its old bytes until the rename, and a new archive appears only by
# it. The archive's writer lock is held throughout; the copy is synced,
# given the archive's owner, group and permission bits and renamed over it,
# and the folder synced (the lock's replace). The scratch copy is removed on
# failure and on SIGINT, SIGTERM or SIGHUP.
# Sets mntVar in the caller to the mount point.
proc ::pakvoltool::WithScratchMount {target copyFrom mountOpts mntVar body {separator {}} {endOffset {}}} {
    upvar 1 $mntVar mnt
    variable current
    set scratch [ScratchFile $target]
    set mnt /.pakvol-tool-[pid]
    set lock [LockArchive $current $target]
    $lock scratch $scratch
    set mounted 0
    try {
        if {$copyFrom ne "" && $endOffset ne ""} {
            # An archive that -endoffset finds: what follows it is put back
            # after the rewritten archive.
            set f [open $scratch {WRONLY CREAT TRUNC BINARY}]
            try {
                CopyRange $copyFrom 0 $endOffset $f
            } finally {
                close $f
            }
            lappend mountOpts -endoffset $endOffset
        } elseif {$copyFrom ne ""} {
            file copy -force $copyFrom $scratch
            if {$separator ne ""} {
                set f [open $scratch {WRONLY APPEND BINARY}]
                puts -nonewline $f $separator
                close $f
            }
        } elseif {[catch {close [open $scratch {WRONLY CREAT EXCL}]} msg opts]} {
            # Made here, so that a folder that cannot take it is named with
            # the system's reason.
            set code [dict get $opts -errorcode]
            Fail "$current: cannot write \"$target\": the scratch file \"$scratch\"\
                cannot be created: [expr {[lindex $code 0] eq "POSIX" ? [lindex $code 2] : $msg}]"
        }
        if {[catch {vfs::pakvol::Mount $scratch $mnt {*}$mountOpts} msg]} {
            Fail [string map [list $scratch $target] $msg]
        }
        set mounted 1
        uplevel 1 $body
        set mounted 0
        if {[catch {vfs::pakvol::Unmount $mnt} end opts]} {
            # A full disk may show only when the last pages and the tables
            # are written: worded as when a file's page hits it.
            set code [dict get $opts -errorcode]
            if {[lrange $code 0 1] eq {PAKVOL IO} && [llength $code] > 3} {
                Fail "$current: cannot write the archive: [lindex $code 3]"
            }
            Fail "couldn't write \"$target\": $end"
        }
        # An archive rewritten shorter (rm makes the index smaller) leaves
        # the old trailer after its new end, where the search for the end
        # would find it first: the scratch copy ends at the archive's end.
        if {[string is wide -strict $end] && [file size $scratch] > $end} {
            set f [open $scratch {WRONLY BINARY}]
            try {
                chan truncate $f $end
            } finally {
                close $f
            }
        }
        # What the driver does not keep (owners, nodes, links' times) goes
        # into the index now, through the core.
        if {[string is wide -strict $end]} {
            set end [RecordNodes $scratch $end [DictOr $mountOpts -level 0]]
        }
        if {$endOffset ne "" && [file size $target] > $endOffset} {
            AppendRest $scratch $target $endOffset
        }
        if {[catch {$lock replace $scratch} msg]} {
            Fail "$current: $msg"
        }
        return $end
    } on error {msg opts} {
        if {$mounted} {
            catch {vfs::pakvol::Unmount $mnt}
        }
        file delete -force $scratch $scratch-journal
        return -options $opts [string map [list "$mnt/" "" $mnt "the archive's root"] $msg]
    } finally {
        $lock release
    }
}

# The archive components a source path is stored under: the path as given,
# without a leading slash or "." parts. The directory "." stores its contents
# at the archive's root.
proc ::pakvoltool::SourceName {path} {
    variable current
    if {[string index $path 0] eq "/"} {
        Notice "$current: removing leading \"/\" from member names"
    }
    set parts {}
    foreach part [split $path /] {
        if {$part in {"" .}} {
            continue
        }
        if {$part eq ".."} {
            # As tar does: everything up to the last .. goes.
            Notice "$current: removing leading \"../\" from member names"
            set parts {}
            continue
        }
        lappend parts $part
    }
    return $parts
}

# Stores every path (with everything below a directory) into the mount.
# Directories named on the way to a path get the times of the real ones.
# Relative paths are taken in the folder -C names (default: the current
# one); names matching an -exclude pattern are left out with all they hold.
# The tree is walked first, so that progress knows what is planned. What
# the driver does not keep (owners, nodes, second names, links' times) is
# noted for RecordNodes.
proc ::pakvoltool::StoreSources {command mnt paths skip opts} {
    set base .
    if {[dict exists $opts -C]} {
        set base [Native [dict get $opts -C]]
        if {![file isdirectory $base]} {
            Fail "$command: -C \"[dict get $opts -C]\": no such directory"
        }
    }
    set excludes [expr {[dict exists $opts -exclude] ? [dict get $opts -exclude] : {}}]
    # Times after the clamp (-mtime-clamp, else SOURCE_DATE_EPOCH) are
    # stored as the clamp, for archives that builds can reproduce.
    variable clamp {}
    if {[dict exists $opts -mtime-clamp]} {
        set clamp [dict get $opts -mtime-clamp]
    } elseif {[info exists ::env(SOURCE_DATE_EPOCH)]} {
        if {![regexp {^[0-9]{1,18}$} $::env(SOURCE_DATE_EPOCH)]} {
            UsageFail "$command: SOURCE_DATE_EPOCH \"$::env(SOURCE_DATE_EPOCH)\" is not a number of seconds"
        }
        scan $::env(SOURCE_DATE_EPOCH) %lld clamp
    }
    set sources {}
    foreach path $paths {
        set real [expr {[file pathtype $path] eq "absolute" || $base eq "."
                        ? [Native $path] : [file join $base [Native $path]]}]
        if {[catch {SourceStat $real} st]} {
            if {[catch {SourceStat [RawArgument $real]} st]} {
                Fail "$command: \"$path\": no such file or directory"
            }
            set real [RawArgument $real]
            set path [RawArgument $path]
        }
        lappend sources $path $real $st
    }
    set plan [dict create items {} files 0 bytes 0 skip $skip command $command \
                  excludes $excludes clamp $clamp seen {}]
    foreach {path real st} $sources {
        set parts [SourceName $path]
        # The directories on the way, from the real ones above the path.
        set above $real
        set ways {}
        foreach part [lrange $parts 0 end-1] {
            set above [file dirname $above]
            set ways [linsert $ways 0 $above]
        }
        set upTo {}
        foreach part [lrange $parts 0 end-1] way $ways {
            lappend upTo $part
            dict lappend plan items [list d $way $upTo [PlanNode plan [WayStat $way]]]
        }
        PlanSource plan $real $parts $st
    }
    set state [dict create files 0 bytes 0 dirTimes {} dirModes {} command $command]
    ProgressStart $command [dict get $plan files] [dict get $plan bytes]
    set firsts {}
    set items [dict get $plan items]
    if {[llength [info commands ::pakvol::packtree]]} {
        # The files and directories in C; what is not the usual case comes
        # back to StoreItem.
        set progress [expr {[ProgressWanted] ? "::pakvoltool::PackProgress" : ""}]
        ::pakvol::packtree store $mnt $items -clamp $clamp -state state -firsts firsts \
            -record ::pakvoltool::record -progress $progress \
            -other [list ::pakvoltool::StoreItem state firsts $mnt $command] \
            -failed [list ::pakvoltool::PackFailed $command]
    } else {
        foreach item $items {
            StoreItem state firsts $mnt $command $item
        }
    }
    # A directory's mode could keep what it holds from being written, and
    # creating entries changed the times of their directories: both are set
    # last, the deepest first.
    foreach {mode inside} [lreverse [dict get $state dirModes]] {
        if {[catch {SetMode $inside $mode} msg]} {
            Warn "$command: the mode of \"[string map [list $mnt/ {}] $inside]\" is not kept: $msg"
        }
    }
    foreach {inside mtime} [dict get $state dirTimes] {
        catch {file mtime $inside $mtime}
    }
    ProgressClear
}

# Stores one item of the plan into the mount (see PlanTree), with the
# caller's state and firsts (the parts of the files stored, whose second
# names point to them).
proc ::pakvoltool::StoreItem {stateVar firstsVar mnt command item} {
    upvar 1 $stateVar state $firstsVar firsts
    lassign $item kind real parts
    set node [lindex $item end]
    if {$kind eq "d"} {
        StoreDirectory state $mnt $real $parts $node
        Remember $parts $node
        return
    }
    set inside [MountPath $mnt $parts]
    set stored [StoredKind $inside]
    set isLink [expr {$stored eq "link"}]
    if {$stored eq "directory"} {
        Fail "$command: \"[Display $parts]\": the archive holds a directory of that name"
    }
    if {$kind eq "l"} {
        # What was stored under the name goes first, file or link.
        if {[catch {
            if {$stored ne ""} {
                file delete $inside
            }
            vfs::pakvol::Link $inside [lindex $item 3]
        } msg]} {
            Warn "$command: skipping \"[DiskName $real]\": $msg"
            return
        }
        Remember $parts $node {} [dict get $node mtime]
        return
    }
    # A link stored under the name is replaced, not written through.
    if {$isLink} {
        file delete $inside
    }
    set first {}
    if {$kind eq "h" && [dict exists $firsts [lindex $item 3]]} {
        set first [lindex $item 3]
    }
    if {$kind eq "n" || $first ne ""} {
        # A FIFO, a device or a second name: an empty file whose node
        # says what it is (a second name gets its first's chunks).
        if {[catch {StoreEmpty $inside [dict get $node mtime] [dict get $node mode]} msg]} {
            StoreFailed $command $real $msg
            return
        }
        set what [expr {$kind eq "n" ? [dict filter $node key type major minor]
                        : [list hardlink [join $first /]]}]
        Remember $parts $node $what
        return
    }
    ProgressFile [Display $parts]
    if {[catch {StoreChecked $real $inside $node} msg]} {
        StoreFailed $command $real $msg
        return
    }
    dict set firsts $parts 1
    set what [expr {[dict get $node blocks] * 512 < [dict get $node size] ? {sparse 1} : {}}]
    Remember $parts $node $what
    ProgressDone [dict get $node size]
}

# A file that ::pakvol::packtree could not store, what says why: store
# (msg and code are why), open or stat (the source, which Tcl's own call
# tells), or changed (it changed while it was read, twice).
proc ::pakvoltool::PackFailed {command what real inside msg code} {
    switch -- $what {
        open {
            if {![catch {close [OpenSource $real]} msg opts]} {
                set msg "file changed as we read it: not stored"
            }
        }
        stat {
            if {![catch {SourceStat $real} msg opts]} {
                set msg "file changed as we read it: not stored"
            }
            catch {file delete $inside}
        }
        changed {
            catch {file delete $inside}
        }
    }
    if {[info exists opts]} {
        set code [dict get $opts -errorcode]
    }
    StoreFailed $command $real $msg $code
}

# The progress of ::pakvol::packtree: files and bytes stored since it was
# last told, the parts of the last.
proc ::pakvoltool::PackProgress {files bytes parts} {
    variable run
    dict incr run doneFiles $files
    dict incr run doneBytes $bytes
    ProgressFile [Display $parts]
}

# A source path as messages show it: a byte that is not UTF-8 as \xHH.
proc ::pakvoltool::DiskName {path} {
    if {![RawPath $path]} {
        return $path
    }
    variable escapes
    string map [lrange $escapes end-255 end] $path
}

# A file that could not be stored: a problem of the source (the run goes
# on) or of the archive being written, which ends the run with the system's
# reason, once (a full disk would otherwise fail every file after).
proc ::pakvoltool::StoreFailed {command real msg {code {}}} {
    if {$code eq ""} {
        set code $::errorCode
    }
    if {[lindex $code 0] eq "PAKVOL"} {
        set reason [expr {[lindex $code 1] eq "IO" && [llength $code] > 3 ? [lindex $code 3] : $msg}]
        Fail "$command: cannot write the archive: $reason"
    }
    Warn "$command: skipping \"[DiskName $real]\": $msg"
}

# Stores an empty file with its time and mode.
proc ::pakvoltool::StoreEmpty {inside mtime mode} {
    set in [open /dev/null rb]
    try {
        if {[info commands ::vfs::pakvol::PutFile] ne ""
                && [vfs::pakvol::PutFile $inside $in $mtime $mode]} {
            return
        }
        close [open $inside wb]
    } finally {
        close $in
    }
    SetMode $inside $mode
    file mtime $inside $mtime
}

# Stores a file and checks that it did not change while it was read: its
# size and times (to the nanosecond where the system tells them) after the
# read must be those the walk saw. A file that changed is read once more;
# one that changes again is left out, so that what is stored is never a mix
# of two states of the file: "changed as we read it", and exit status 1.
proc ::pakvoltool::StoreChecked {real inside node} {
    variable current
    set before [dict get $node seen]
    set mtime [dict get $node mtime]
    for {set round 0} {$round < 2} {incr round} {
        StoreFile $real $inside $mtime [dict get $node mode]
        set after [SourceStat $real]
        set seen [Seen $after]
        if {$seen eq $before} {
            return
        }
        set before $seen
        set mtime [Clamped [dict get $after mtime]]
    }
    catch {file delete $inside}
    error "file changed as we read it: not stored"
}
# What the mount holds at a path: file, directory, link or "" (nothing).
# Asked of the driver directly when it can tell, since a catch of a failed
# readlink and a stat through tclvfs per stored file cost a quarter of the
# time to pack a tree of small files.
proc ::pakvoltool::StoredKind {inside} {
    if {[info commands ::vfs::pakvol::Kind] ne ""} {
        return [vfs::pakvol::Kind $inside]
    }
    if {[AttrsStored] && ![catch {vfs::pakvol::Readlink $inside}]} {
        return link
    }
    if {[file isdirectory $inside]} {
        return directory
    }
    expr {[file exists $inside] ? "file" : ""}
}

# Whether the mount driver stores modes and symbolic links (pakvol.attrs).
proc ::pakvoltool::AttrsStored {} {
    expr {[info commands ::vfs::pakvol::Link] ne ""}
}

# Sets the permission bits of a path in the mount when the driver keeps them.
proc ::pakvoltool::SetMode {inside mode} {
    if {[AttrsStored]} {
        file attributes $inside -permissions [format 0o%o $mode]
    }
}

# Whether a stored name is left out by an -exclude pattern: one that matches
# the whole name (string match, where * also matches /) or its last part.
proc ::pakvoltool::Excluded {patterns parts} {
    set path [Display $parts]
    foreach pattern $patterns {
        if {[string match $pattern $path] || [string match $pattern [lindex $parts end]]} {
            return 1
        }
    }
    return 0
}

# A path from the command line whose bytes were not UTF-8: Tcl 8.6 gave
# each such byte as the character of that number (U+0080 to U+00FF), which
# is taken back as the byte, as the folder handles name it.
proc ::pakvoltool::RawArgument {path} {
    set out {}
    foreach char [split $path {}] {
        scan $char %c code
        append out [expr {$code >= 0x80 && $code <= 0xFF ? [format %c [expr {0xF700 + $code}]] : $char}]
    }
    return $out
}

# The stat of a directory on the way to a source path: a link there (as
# /lib to usr/lib) gives the mode and time of the directory it leads to.
proc ::pakvoltool::WayStat {path} {
    set st [SourceStat $path]
    if {[dict get $st type] eq "link" && ![catch {file stat $path followed}]} {
        dict set st type $followed(type)
        dict set st mode [expr {$followed(mode) & 0o7777}]
        dict set st mtime $followed(mtime)
    }
    return $st
}

# What tells a file that changed: its size and times.
proc ::pakvoltool::Seen {st} {
    dict filter $st key size mtime mtimens ctime ctimens
}

# A time as stored: no later than the clamp of the run, when it has one.
proc ::pakvoltool::Clamped {mtime} {
    variable clamp
    expr {$clamp ne "" && $mtime > $clamp ? $clamp : $mtime}
}

# What the plan keeps of a source's stat: the stat, its time as stored,
# and what tells a change (seen).
proc ::pakvoltool::PlanNode {planVar st} {
    dict set st seen [Seen $st]
    dict set st mtime [Clamped [dict get $st mtime]]
    return $st
}

# Adds what a source path holds to the plan, each item ending with the
# source's PlanNode: {d real parts} for directories, {f real parts size
# mtime mode} for files, {l real parts target} for symbolic links, {n real
# parts} for FIFOs and devices, {h real parts firstParts} for a second name
# of a file already planned. st is the source's stat; folder, when given,
# the handle of the folder that holds it. What is not stored is reported
# here.
proc ::pakvoltool::PlanTree {planVar real parts st {folder {}}} {
    upvar 1 $planVar plan
    set command [dict get $plan command]
    # The archive being written, when it lies in the tree, is not stored
    # (normalized only when its last name is one of theirs).
    set skip [dict get $plan skip]
    if {[file tail $real] in [lmap name $skip {file tail $name}]
            && [file normalize $real] in $skip} {
        return
    }
    if {[llength $parts] && [Excluded [dict get $plan excludes] $parts]} {
        return
    }
    set type [dict get $st type]
    set node [PlanNode plan $st]
    if {$type eq "link" && [AttrsStored] && [llength $parts]} {
        # Stored as a link, its target as it is written.
        set target [expr {$folder ne "" ? [$folder readlink [file tail $real]] : [SourceReadlink $real]}]
        dict lappend plan items [list l $real $parts $target $node]
        return
    }
    if {$type eq "link"} {
        # Without a driver that stores links, a link is stored as what it
        # points to when that is a file; a link to a directory could loop,
        # and is left out.
        if {[catch {file stat $real followed}]} {
            Warn "$command: skipping \"$real\": broken symbolic link"
            return
        }
        if {$followed(type) ne "file"} {
            Warn "$command: skipping \"$real\": symbolic link to a $followed(type)"
            return
        }
        set type file
        set node [PlanNode plan [dict merge $st [list type file size $followed(size) \
            mtime $followed(mtime) mode [expr {$followed(mode) & 0o7777}] nlink 1]]]
    }
    if {$type in {file fifo characterSpecial blockSpecial} && ![llength $parts]} {
        Fail "$command: \"[DiskName $real]\": a file needs a name in the archive"
    }
    switch -exact -- $type {
        directory {
            dict lappend plan items [list d $real $parts $node]
            set handle {}
            if {$folder ne ""} {
                set failed [catch {$folder enter [file tail $real]} handle]
            } elseif {[llength [info commands ::pakvol::folder]]} {
                set failed [catch {::pakvol::folder $real} handle]
            } else {
                set failed [catch {glob -nocomplain -tails -directory $real * .*} names]
            }
            if {$failed} {
                Warn "$command: skipping the contents of \"[DiskName $real]\": [expr {$handle ne "" ? $handle : $names}]"
                return
            }
            try {
                if {$handle ne ""} {
                    set names [$handle names]
                }
                foreach name [lsort -unique $names] {
                    if {$name in {. ..}} {
                        continue
                    }
                    set path [Join $real $name]
                    if {[catch {expr {$handle ne "" ? [$handle lstat $name] : [SourceStat $path]}} child]} {
                        Warn "$command: skipping \"[DiskName $path]\": $child"
                        continue
                    }
                    PlanTree plan $path [linsert $parts end $name] $child $handle
                }
            } finally {
                if {$handle ne ""} {
                    $handle close
                }
            }
        }
        file {
            # A file of several names is stored once: its later names point
            # to the first.
            if {[dict get $st nlink] > 1} {
                set key [dict get $st dev],[dict get $st ino]
                if {[dict exists $plan seen $key]} {
                    dict lappend plan items [list h $real $parts [dict get $plan seen $key] $node]
                    return
                }
                dict set plan seen $key $parts
            }
            dict lappend plan items [list f $real $parts [dict get $st size] [dict get $node mtime] \
                                         [dict get $st mode] $node]
            dict incr plan files
            dict incr plan bytes [dict get $st size]
        }
        fifo - characterSpecial - blockSpecial {
            dict lappend plan items [list n $real $parts $node]
        }
        socket {
            # As tar does: a socket cannot be made again, and is no problem.
            Notice "$command: \"[DiskName $real]\": socket ignored"
        }
        default {
            Warn "$command: skipping \"[DiskName $real]\": a $type is not stored"
        }
    }
}

# Adds what a source path holds to the plan as PlanTree does, in C where
# the core walks trees (a link named on the command line is PlanTree's).
proc ::pakvoltool::PlanSource {planVar real parts st} {
    upvar 1 $planVar plan
    if {![llength [info commands ::pakvol::packtree]] || ![AttrsStored]
            || [dict get $st type] eq "link"} {
        PlanTree plan $real $parts $st
        return
    }
    variable clamp
    ::pakvol::packtree plan plan $real $parts $st -skip [dict get $plan skip] \
        -excludes [dict get $plan excludes] -clamp $clamp -command [dict get $plan command] \
        -warn ::pakvoltool::Warn -notice ::pakvoltool::Notice
}

proc ::pakvoltool::StoreDirectory {stateVar mnt real parts node} {
    upvar 1 $stateVar state
    set inside [MountPath $mnt $parts]
    set stored [StoredKind $inside]
    # A link stored under the name is replaced: what the directory holds
    # would otherwise be stored where the link leads.
    if {[llength $parts] && $stored eq "link"} {
        file delete $inside
        set stored {}
    }
    if {$stored eq "file"} {
        Fail "[dict get $state command]: \"[Display $parts]\": the archive holds a file of that name"
    }
    if {$stored ne "directory" && ([info commands ::vfs::pakvol::PutDirectory] eq ""
                                   || ![vfs::pakvol::PutDirectory $inside])} {
        file mkdir $inside
    }
    dict lappend state dirTimes $inside [dict get $node mtime]
    dict lappend state dirModes $inside [dict get $node mode]
}

# A stored path as it is shown, escaped unless list -raw asked otherwise.
proc ::pakvoltool::Display {parts} {
    variable rawNames
    set path [join $parts /]
    if {$rawNames} {
        return $path
    }
    Escaped $path
}

# Text with backslashes and control characters escaped. Two scans in C tell
# the usual case, text with neither, which is returned as it is.
proc ::pakvoltool::Escaped {text} {
    variable escapes
    if {[string first \\ $text] < 0 && [string is print $text] && ![RawPath $text]} {
        return $text
    }
    string map $escapes $text
}

proc ::pakvoltool::MountPath {mnt parts} {
    expr {[llength $parts] ? "$mnt/[join $parts /]" : $mnt}
}

# Copies go through buffers of a default page: a 64th of the calls into the
# mount's write channel (and out of a reader channel) that Tcl's 4 KiB
# buffers take, which cut the time to pack the peer tree by 12 to 15 %.
namespace eval ::pakvoltool {
    variable copyBuffer 262144
}

proc ::pakvoltool::StoreFile {real inside mtime mode} {
    variable copyBuffer
    set in [OpenSource $real]
    try {
        fconfigure $in -buffersize $copyBuffer
        # The driver stores the file from the source channel itself, with no
        # channel into the mount, where the path is the usual case.
        if {[info commands ::vfs::pakvol::PutFile] ne ""
                && [vfs::pakvol::PutFile $inside $in $mtime $mode]} {
            return
        }
        set out [open $inside wb]
        try {
            fconfigure $out -buffersize $copyBuffer
            fcopy $in $out
        } finally {
            close $out
        }
    } finally {
        close $in
    }
    SetMode $inside $mode
    file mtime $inside $mtime
}

# The settings of -smallest, under those given: zstd at its highest level
# and, for a new archive, pages of 1 MiB. On a tree of 3100 real files
# (docs, headers, large libraries) that made the archive 9% smaller than the
# default and 4% smaller than squashfs with xz, for 2.3x the pack time; a
# fresh read of every file cost no more, random 4 KiB reads about 5% more.
proc ::pakvoltool::SmallestOptions {opts command} {
    if {![dict exists $opts -smallest]} {
        return $opts
    }
    set settings {-compression zstd -level 19}
    if {$command eq "create"} {
        lappend settings -pagesize 1048576
    }
    dict merge $settings $opts
}

proc ::pakvoltool::MountOptions {opts} {
    set mountOpts {}
    foreach name {-compression -level -pagesize -smallfilesize} {
        if {[dict exists $opts $name]} {
            lappend mountOpts $name [dict get $opts $name]
        }
    }
    return $mountOpts
}

proc ::pakvoltool::Cmd_create {opts archive args} {
    Require vfs::pakvol
    set target [LinkTarget $archive]
    if {[file isdirectory $target]} {
        Fail "create: \"$archive\" is a directory"
    }
    set copyFrom {}
    if {[dict exists $opts -append-to]} {
        set copyFrom [dict get $opts -append-to]
        if {![file isfile [Native $copyFrom]]} {
            Fail "create: -append-to \"$copyFrom\": no such file"
        }
        # The file a link names: a copy of the link itself would have the
        # archive written into that file.
        set copyFrom [LinkTarget $copyFrom]
        if {![catch {::pakvol::pages -readonly $copyFrom} probe]} {
            $probe delete
            Fail "create: -append-to \"$copyFrom\" already holds a pakvol archive"
        }
    }
    # After a script, a ^Z: Tcl's source, and tclsh running a script, stop
    # reading there, so the script still runs and the archive is not read as
    # its text.
    set separator [expr {$copyFrom ne "" && [ScriptHead $copyFrom] ? "\x1a" : ""}]
    set skip [list $target [file join [file dirname $target] .[file tail $target].pakvol-[pid]]]
    WithScratchMount $target $copyFrom [MountOptions [SmallestOptions $opts create]] mnt {
        StoreSources create $mnt $args $skip $opts
    } $separator
    WrittenSummary $target
}

# The summary of a run that wrote an archive (ending at endOffset, when
# the search would not find it).
proc ::pakvoltool::WrittenSummary {target {endOffset {}}} {
    set probe [list ::pakvol::pages -readonly]
    if {$endOffset ne ""} {
        lappend probe -endoffset $endOffset
    }
    if {[ProgressWanted] && ![catch {{*}$probe $target} pages]} {
        set info [$pages info]
        $pages delete
        Summary [expr {[dict get $info endoffset] - [dict get $info dataoffset]}]
    }
}

proc ::pakvoltool::ExistingArchive {command archive {endOffset {}}} {
    set target [LinkTarget $archive]
    set why [NotAnArchiveFile $target]
    if {$why ne ""} {
        Fail "$command: \"$archive\"$why"
    }
    set probe [list ::pakvol::pages -readonly]
    if {$endOffset ne ""} {
        lappend probe -endoffset $endOffset
    }
    if {[catch {{*}$probe $target} probe opts]} {
        set code [dict get $opts -errorcode]
        if {[lindex $code 0] eq "PAKVOL" && [lindex $code 1] in {BUSY JOURNAL}} {
            Fail "$command: [lindex $code 2]"
        }
        set where [expr {$endOffset eq "" ? "" : " ending at offset $endOffset"}]
        Fail "$command: \"$archive\" holds no readable pakvol archive$where"
    }
    $probe delete
    return $target
}

proc ::pakvoltool::Cmd_add {opts archive args} {
    Require vfs::pakvol
    set endOffset [EndOffset $opts]
    set target [ExistingArchive add $archive $endOffset]
    set skip [list $target [file join [file dirname $target] .[file tail $target].pakvol-[pid]]]
    set end [WithScratchMount $target $target [MountOptions [SmallestOptions $opts add]] mnt {
        StoreSources add $mnt $args $skip $opts
    } {} $endOffset]
    NewEnd add $archive $endOffset $end
    WrittenSummary $target $end
}

# After a rewrite of an archive that -endoffset found, the offset that now
# finds it.
proc ::pakvoltool::NewEnd {command archive endOffset end} {
    if {$endOffset ne ""} {
        puts "$command: \"$archive\": the archive now ends at offset $end"
    }
}

proc ::pakvoltool::Cmd_rm {opts archive args} {
    Require vfs::pakvol
    set endOffset [EndOffset $opts]
    set target [ExistingArchive rm $archive $endOffset]
    set end [WithScratchMount $target $target {} mnt {
        # Every path is checked before anything is removed.
        set inside {}
        foreach path $args {
            set parts [ArchivePath $path]
            if {![llength $parts]} {
                Fail "rm: the archive's root cannot be removed"
            }
            set p [MountPath $mnt $parts]
            if {![file exists $p]} {
                Fail "rm: \"$path\": not in the archive"
            }
            lappend inside $p
        }
        foreach p $inside {
            file delete -force $p
        }
    } {} $endOffset]
    NewEnd rm $archive $endOffset $end
}

# ---------------------------------------------------------------------------
# Reading an archive: its layout, its index, its pages
# ---------------------------------------------------------------------------

# Why a path cannot be read as an archive file, as the end of a message about
# it (": no such file or directory", " is a directory, not an archive"), with
# the system's reason when opening it fails; "" when it can be read.
proc ::pakvoltool::NotAnArchiveFile {path} {
    set path [Native $path]
    if {![catch {file stat $path st}] && $st(type) ne "file"} {
        return " is a $st(type), not an archive"
    }
    if {[catch {open $path rb} f opts]} {
        set code [dict get $opts -errorcode]
        return ": [expr {[lindex $code 0] eq "POSIX" ? [lindex $code 2] : $f}]"
    }
    close $f
    return {}
}

# The -endoffset option's value, or "" to search for the archive's end.
proc ::pakvoltool::EndOffset {opts} {
    expr {[dict exists $opts -endoffset] ? [dict get $opts -endoffset] : ""}
}

# An archive open for reading, as a dict: pages (a read-only pages handle),
# index (an index handle of its index blob), walk (the index's entries as
# its walk subcommand lists them), meta (the metadata items the tool reads),
# and what the core says of the archive: end (offset), dataOffset (the
# head's size), tableStart and tablesEnd (where its tables lie), count
# (pages), code and method (the trailer's compression), indexSize (stored
# size of the index record) and asideBit. endOffset, when given, is where the
# archive ends instead of where the search of the file's last bytes finds
# its trailer. With walk 0 the dict holds no walk, for a command that asks
# the index handle itself. Damage fails with what is damaged.
proc ::pakvoltool::OpenArchive {archive {endOffset {}} {verify 1} {walk 1}} {
    Require vfs::pakvol::c
    variable cacheBytes
    set options [list -readonly -cachesize 16 -bytecache $cacheBytes -verify $verify]
    if {[IsAddress $archive]} {
        # Read through the remote source; messages name the address
        # without its secrets.
        variable remote
        lappend options -remote -remoteoptions $remote
        set path $archive
        set archive [SafeAddress $archive]
    } else {
        set why [NotAnArchiveFile $archive]
        if {$why ne ""} {
            Fail "\"$archive\"$why"
        }
        set path [Native $archive]
    }
    if {$endOffset ne "" && [IsAddress $path]} {
        lappend options -endoffset $endOffset
    } elseif {$endOffset ne ""} {
        set size [file size $path]
        if {$endOffset > $size} {
            Fail "\"$archive\": -endoffset $endOffset lies beyond the file's end ($size bytes)"
        }
        lappend options -endoffset $endOffset
    }
    if {[catch {::pakvol::pages {*}$options $path} pages opts]} {
        if {[IsAddress $path] && [lindex [dict get $opts -errorcode] 1] ni {NOARCHIVE TRAILER TABLES}} {
            Fail $pages
        }
        Fail [OpenProblem $archive $endOffset [dict get $opts -errorcode]]
    }
    set info [$pages info]
    # While someone writes the archive (or a writer crashed mid-session) the
    # core reads its last commit from the writer's journal. With the writer
    # at work the tool waits for its commit rather than read an archive that
    # is being changed; a writer that no longer runs leaves that last commit
    # for good, until a read-write open rolls the file back to it.
    if {[dict get $info journal]} {
        if {[dict get $info writer]} {
            $pages delete
            Fail "\"$archive\" is being written by another process: run again once it is committed"
        }
        puts stderr "pakvol: \"$archive\": its last writer stopped mid-session: reading its last commit"
    }
    # An archive that never got an index holds nothing yet, as the driver
    # sees it.
    set blob [$pages index]
    if {![string length $blob]} {
        set index [::pakvol::fsindex]
    } elseif {[catch {::pakvol::fsindex -wholenames $blob} index opts]} {
        $pages delete
        set code [dict get $opts -errorcode]
        Fail "\"$archive\": damaged index ([expr {[lrange $code 0 1] eq {PAKVOL INDEX}
                                                ? [lindex $code 2] : $index}])"
    }
    # The core's rules of the metadata: the format this build reads, and the
    # largest page the archive records.
    if {[catch {$index rules $pages} rules]} {
        $index delete
        $pages delete
        Fail "\"$archive\" is a $rules"
    }
    set meta {}
    foreach key {pakvol.pagesize pakvol.maxpagesize pakvol.attrs} {
        if {![catch {$index getmetadata $key} value]} {
            dict set meta $key $value
        }
    }
    set trailer [dict get $info trailer]
    set layout [dict create pages $pages index $index meta $meta \
        end [dict get $info endoffset] dataOffset [dict get $info dataoffset] \
        tableStart [dict get $info regionend] tablesEnd [dict get $info tablesend] \
        count [dict get $info length] code [dict get $trailer compression] \
        method [dict get $trailer method] indexSize [dict get $trailer indexsize] \
        asideBit [dict get $info asidebit]]
    if {$walk} {
        dict set layout walk [$index walk]
    }
    # No page decodes past the largest page size the archive records, nor
    # past the tool's own bound.
    variable maxPageBytes
    variable pageBound
    set limit $maxPageBytes
    set pageBound "the tool's limit of $maxPageBytes bytes a page"
    set recorded [dict get $rules maxpagesize]
    if {$recorded > 0 && $recorded <= $limit} {
        set limit $recorded
        set pageBound "the archive's page size"
    }
    $pages configure -maxpagesize $limit
    return $layout
}

# The message for an archive the core refuses to open, from its error code.
proc ::pakvoltool::OpenProblem {archive endOffset code} {
    lassign $code family reason detail
    if {$family eq "PAKVOL"} {
        switch -- $reason {
            NOARCHIVE {
                if {$endOffset eq ""} {
                    return "\"$archive\" holds no pakvol archive (no trailer at its end)"
                }
                return "\"$archive\" holds no pakvol archive ending at offset $endOffset\
                    (no trailer there)"
            }
            TRAILER {
                return "\"$archive\": damaged trailer ($detail)"
            }
            TABLES {
                return "\"$archive\": damaged size table ($detail)"
            }
            BUSY - JOURNAL - LOCKED {
                return $detail
            }
            IO {
                return "\"$archive\": [lindex $code 3]"
            }
        }
    }
    return "\"$archive\": damaged index record (it cannot be decoded)"
}

# The index's entries in the order of its walk (sorted by key), each as the
# list {key parts kind mtime size chunks}: parts the names from the root,
# key those joined with a zero byte, kind d or f. Built from the depths the
# walk gives, so nothing is parsed or looked up by path.
proc ::pakvoltool::Entries {layout} {
    set entries {}
    set names {}
    foreach {depth kind name mtime size chunks} [dict get $layout walk] {
        if {$depth <= [llength $names]} {
            set names [lrange $names 0 [expr {$depth - 2}]]
        }
        lappend names $name
        lappend entries [list [join $names \0] $names $kind $mtime $size $chunks]
    }
    return $entries
}

# The modes and link targets the index records in its pakvol.attrs item:
# a dict of path (names joined with /) -> a dict of mode (permission bits)
# and link (a symbolic link's target), each when recorded. Values that are
# not what the item describes are skipped, as the mount driver skips them:
# the entry then has the defaults (no link, directories 0755, files 0644).
proc ::pakvoltool::StoredAttrs {layout} {
    set meta [dict get $layout meta]
    if {![dict exists $meta pakvol.attrs]} {
        return {}
    }
    set value [encoding convertfrom utf-8 [dict get $meta pakvol.attrs]]
    if {[catch {llength $value} n] || $n % 2} {
        return {}
    }
    set attrs {}
    foreach {path item} $value {
        if {[catch {dict size $item}]} {
            continue
        }
        set kept {}
        if {[dict exists $item mode]} {
            set mode [dict get $item mode]
            if {[string is entier -strict $mode] && $mode >= 0 && $mode <= 0o7777} {
                dict set kept mode [expr {$mode}]
            }
        }
        if {[dict exists $item link]} {
            dict set kept link [dict get $item link]
        }
        if {[dict size $kept]} {
            dict set attrs $path $kept
        }
    }
    return $attrs
}

# The attributes StoredAttrs gives for the entry at parts, or none.
proc ::pakvoltool::EntryAttrs {attrs parts} {
    if {![dict size $attrs]} {
        return {}
    }
    set path [join $parts /]
    expr {[dict exists $attrs $path] ? [dict get $attrs $path] : {}}
}

proc ::pakvoltool::CloseArchive {layout} {
    catch {[dict get $layout pages] delete}
    catch {[dict get $layout index] delete}
}

# Entries at or below the given archive paths; all entries without paths.
# A path that names nothing fails.
proc ::pakvoltool::Select {entries paths} {
    if {![llength $paths]} {
        return $entries
    }
    set wanted {}
    foreach path $paths {
        set parts [ArchivePath $path]
        set n [llength $parts]
        set found 0
        foreach entry $entries {
            if {$n == 0 || [lrange [lindex $entry 1] 0 $n-1] eq $parts} {
                dict set wanted [lindex $entry 0] $entry
                set found 1
            }
        }
        if {!$found} {
            Fail "\"$path\": not in the archive"
        }
    }
    lsort -index 0 [dict values $wanted]
}

# Copies a file's bytes into a channel through a reader channel. A page that
# cannot be read fails the copy with a message naming it.
proc ::pakvoltool::CopyOut {pages entry out} {
    set chunks [lindex $entry 5]
    variable copyBuffer
    set in [::pakvol::readerchannel $pages $chunks]
    try {
        fconfigure $in -blocking 1 -translation binary -buffersize $copyBuffer
        fconfigure $out -buffersize $copyBuffer
        fcopy $in $out
    } on error {msg opts} {
        WriteProblem $msg $opts
        error [PageProblem $pages $chunks]
    } finally {
        close $in
    }
}

# Fails with the error code PAKVOL WRITE REASON when a copy failed writing
# its target rather than reading the archive.
proc ::pakvoltool::WriteProblem {msg opts} {
    set code [dict get $opts -errorcode]
    if {[string match "error writing*" $msg] || [lrange $code 0 1] eq {PAKVOL WRITE}} {
        set reason [expr {[lindex $code 0] eq "POSIX" ? [lindex $code 2]
                          : [lrange $code 0 1] eq {PAKVOL WRITE} ? [lindex $code 2]
                          : [string range $msg [string last ": " $msg]+2 end]}]
        return -code error -level 2 -errorcode [list PAKVOL WRITE $reason] "cannot write: $reason"
    }
}

# Why a file's bytes could not be read: the first of its pages that the core
# refuses, and the reason it gives.
proc ::pakvoltool::PageProblem {pages chunks} {
    variable pageBound
    # A remote archive's read that failed on the network says why, though
    # a retry of its pages below might pass.
    set info [$pages info]
    if {[dict exists $info remote] && [llength [dict get $info remote failure]]} {
        return [RemoteProblem [dict get $info remote address] [dict get $info remote failure]]
    }
    set reasons [list \
        DIGEST "does not match its digest" \
        TOOLARGE "would decode to more than $pageBound" \
        METHOD "has a compression method this reader does not know" \
        PAGE "cannot be decoded"]
    foreach {page offset size} $chunks {
        if {![catch {$pages get $page} msg opts]} {
            continue
        }
        lassign [dict get $opts -errorcode] family reason
        if {$family eq "PAKVOL" && $reason eq "HTTP"} {
            return [RemoteProblem [dict get [$pages info] remote address] \
                        [dict get $opts -errorcode]]
        }
        if {$family ne "PAKVOL" || ![dict exists $reasons $reason]} {
            return "page $page does not exist"
        }
        return "page $page [dict get $reasons $reason]"
    }
    return "a chunk lies outside its page"
}

# ---------------------------------------------------------------------------
# list, cat, extract
# ---------------------------------------------------------------------------

# The file's share of the stored bytes of the pages its chunks use: each
# page's stored size is divided among all chunks that use it, in proportion
# to their sizes. The shares of all files add up to the stored bytes of the
# pages in use.
# Returns {use sizes}: per page the bytes its chunks use, and its stored
# size as the core's tables record it.
proc ::pakvoltool::PageUse {layout} {
    set use [dict create]
    foreach {depth kind name mtime size chunks} [dict get $layout walk] {
        foreach {page offset n} $chunks {
            dict incr use $page $n
        }
    }
    set pages [dict get $layout pages]
    set sizes [dict create]
    dict for {page n} $use {
        if {![catch {$pages pageinfo $page} info]} {
            dict set sizes $page [dict get $info size]
        }
    }
    list $use $sizes
}

proc ::pakvoltool::StoredShare {pageUse chunks} {
    lassign $pageUse use sizes
    set share 0.0
    foreach {page offset size} $chunks {
        if {[dict exists $sizes $page] && [dict get $use $page] > 0} {
            set share [expr {$share + double([dict get $sizes $page]) * $size / [dict get $use $page]}]
        }
    }
    expr {round($share)}
}

# Fails, closing the archive, when it holds a path longer than maxPathBytes:
# checked on the index before any entry is listed or walked.
proc ::pakvoltool::RefuseLongPaths {command archive layout} {
    variable maxPathBytes
    set extent [[dict get $layout index] extent]
    if {[dict get $extent length] > $maxPathBytes} {
        CloseArchive $layout
        Fail "$command: \"$archive\" holds a path of [dict get $extent length] bytes,\
            [dict get $extent depth] levels deep: longer than the $maxPathBytes bytes\
            a system path may have (PATH_MAX)"
    }
}

proc ::pakvoltool::Cmd_list {opts archive {pattern *}} {
    variable rawNames [dict exists $opts -raw]
    set long [expr {[dict exists $opts -l] || [dict exists $opts -stored]}]
    set storedColumns [dict exists $opts -stored]
    set layout [OpenArchive $archive [EndOffset $opts] 1 0]
    RefuseLongPaths list $archive $layout
    if {!$long} {
        # The index handle makes the listing and hands it to puts in pieces.
        try {
            set listed [[dict get $layout index] paths {*}[expr {$rawNames ? {} : {-escaped}}] \
                            -match $pattern -command [expr {$rawNames ? {puts -nonewline}
                                                            : {::pakvoltool::PutsBytesEscaped}}]]
        } finally {
            CloseArchive $layout
        }
        if {!$listed && $pattern ne "*"} {
            Fail "list: nothing in the archive matches \"$pattern\""
        }
        return
    }
    set attrs [StoredAttrs $layout]
    set stored [StoredNodes $layout]
    set index [dict get $layout index]
    if {!$storedColumns} {
        # The index handle makes the lines of tar -tv's shape (see TarLine)
        # in one walk and hands them to puts in pieces.
        try {
            set listed [$index longlist {*}[expr {$rawNames ? {-raw} : {}}] -match $pattern \
                            -attrs $attrs -owners [dict get $stored owners] \
                            -nodes [dict get $stored nodes] -command {puts -nonewline}]
        } finally {
            CloseArchive $layout
        }
        if {!$listed && $pattern ne "*"} {
            Fail "list: nothing in the archive matches \"$pattern\""
        }
        return
    }
    dict set layout walk [$index walk]
    set use [PageUse $layout]
    # The width of "user/group size", which grows as tar's does.
    set ownerWidth 19
    # A directory that matches lists what lies below it too: the entries that
    # follow it in the walk deeper than it. Only the outermost one counts.
    set matchedDepth 0
    set listed 0
    # The names from the root to the entry, and its path as shown, built on
    # the parent's: each name is escaped once, and a path grows by its last
    # name instead of being joined anew. ends holds the length of the shown
    # path at each depth.
    set parts {}
    set shownPath {}
    set ends {}
    foreach {depth kind name mtime size chunks} [dict get $layout walk] {
        if {$depth <= [llength $parts]} {
            set parts [lrange $parts 0 [expr {$depth - 2}]]
            set ends [lrange $ends 0 [expr {$depth - 2}]]
            set shownPath [expr {$depth > 1
                ? [string range $shownPath 0 [expr {[lindex $ends end] - 1}]] : ""}]
        }
        lappend parts $name
        if {$depth > 1} {
            append shownPath /
        }
        set shownName [Display [list $name]]
        append shownPath $shownName
        lappend ends [expr {($depth > 1 ? [lindex $ends end] + 1 : 0) + [string length $shownName]}]
        if {$depth <= $matchedDepth} {
            set matchedDepth 0
        }
        set path $shownPath
        if {!$matchedDepth && ![string match $pattern $path]} {
            continue
        }
        incr listed
        if {$kind eq "d"} {
            if {!$matchedDepth} {
                set matchedDepth $depth
            }
            append path /
        }
        if {!$storedColumns} {
            TarLine $kind $parts $path $mtime $size $chunks [EntryAttrs $attrs $parts] \
                [EntryNode $stored $index $parts $chunks] [EntryOwner $stored $parts] ownerWidth
            continue
        }
        if {[catch {clock format $mtime -format {%Y-%m-%d %H:%M:%S}} when]} {
            set when $mtime
        }
        if {$kind eq "d"} {
            puts [format "%12s  %s  %12s  %6s  %s" - $when - - $path]
        } elseif {[dict exists [EntryAttrs $attrs $parts] link]} {
            puts [format "%12s  %s  %12s  %6s  %s -> %s" - $when - - $path \
                      [Display [list [dict get [EntryAttrs $attrs $parts] link]]]]
        } else {
            puts [format "%12s  %s  %12s  %6s  %s" $size $when \
                      [StoredShare $use $chunks] [expr {[llength $chunks] / 3}] $path]
        }
    }
    CloseArchive $layout
    if {!$listed && $pattern ne "*"} {
        Fail "list: nothing in the archive matches \"$pattern\""
    }
}

# Writes a piece of list's output with the bytes of names that are not
# UTF-8 escaped, as Display shows them.
proc ::pakvoltool::PutsBytesEscaped {text} {
    variable escapes
    if {[RawPath $text]} {
        set text [string map [lrange $escapes end-255 end] $text]
    }
    puts -nonewline $text
}

# One line of list -l, in the shape of tar -tv: mode, user/group, size
# (a device's numbers), time, path and what a link or second name names.
proc ::pakvoltool::TarLine {kind parts path mtime size chunks attrs node owner widthVar} {
    upvar 1 $widthVar width
    set type [expr {$kind eq "d" ? "d" : [dict exists $attrs link] ? "l" : "-"}]
    set mode [expr {$kind eq "d" ? 0o755 : $type eq "l" ? 0o777 : 0o644}]
    if {[dict exists $attrs mode]} {
        set mode [dict get $attrs mode]
    }
    set tail {}
    if {[dict exists $attrs link]} {
        set tail " -> [Display [list [dict get $attrs link]]]"
        set size 0
    } elseif {[dict exists $node hardlink]} {
        set type h
        set tail " link to [Display [split [dict get $node hardlink] /]]"
        set size 0
    } elseif {[dict exists $node type]} {
        set type [string map {fifo p characterSpecial c blockSpecial b} [dict get $node type]]
        if {$type ne "p"} {
            set size [DictOr $node major 0],[DictOr $node minor 0]
        }
    }
    if {$kind eq "d"} {
        set size 0
    }
    set bits $type
    foreach {r w x special letter} {0o400 0o200 0o100 0o4000 s 0o40 0o20 0o10 0o2000 s 0o4 0o2 0o1 0o1000 t} {
        append bits [expr {$mode & $r ? "r" : "-"}] [expr {$mode & $w ? "w" : "-"}]
        set on [expr {$mode & $x}]
        append bits [expr {$mode & $special ? ($on ? $letter : [string toupper $letter]) : ($on ? "x" : "-")}]
    }
    if {[llength $owner]} {
        lassign $owner uid gid user group
        set who [expr {$user ne "" ? $user : $uid}]/[expr {$group ne "" ? $group : $gid}]
    } else {
        set who -/-
    }
    set pad [expr {[string length $who] + 1 + [string length $size]}]
    if {$pad > $width} {
        set width $pad
    }
    if {[catch {clock format $mtime -format {%Y-%m-%d %H:%M}} when]} {
        set when $mtime
    }
    puts [format "%s %s %*s %s %s%s" $bits $who [expr {$width - $pad + [string length $size]}] \
              $size $when $path $tail]
}

proc ::pakvoltool::Cmd_cat {opts archive args} {
    set layout [OpenArchive $archive [EndOffset $opts] [expr {![dict exists $opts -noverify]}] 0]
    fconfigure stdout -translation binary
    try {
        foreach path $args {
            set parts [ArchivePath $path]
            # Asked of the index itself, rather than found among all entries.
            if {![llength $parts]
                    || [catch {[dict get $layout index] get [join $parts /]} found]} {
                Fail "cat: \"$path\": not in the archive"
            }
            if {[llength $found] < 3} {
                Fail "cat: \"$path\": is a directory"
            }
            lassign $found mtime size chunks
            set entry [list [join $parts \0] $parts f $mtime $size $chunks]
            set attrs [EntryAttrs [StoredAttrs $layout] $parts]
            if {[dict exists $attrs link]} {
                Fail "cat: \"$path\": is a symbolic link to\
                    \"[Display [list [dict get $attrs link]]]\", which cat does not follow"
            }
            if {[catch {CopyOut [dict get $layout pages] $entry stdout} msg opts]} {
                # A reader that went away (cat | head) needs no message.
                if {[lrange [dict get $opts -errorcode] 0 2] eq {PAKVOL WRITE {broken pipe}}} {
                    return -code error -errorcode {POSIX EPIPE {broken pipe}} $msg
                }
                Fail "cat: \"$path\": $msg"
            }
        }
        flush stdout
    } finally {
        CloseArchive $layout
    }
}

# Why a stored name may not become a name on disk, or "" when it may. Only
# plain names are written: nothing that climbs out, starts at a root or
# holds a separator, nor a zero byte, at which the system would end the
# name and so write another one. A backslash and a drive letter are plain
# characters on POSIX systems, where such names are restored; elsewhere
# they are separators and roots, and refused.
proc ::pakvoltool::UnsafeName {name} {
    if {$name in {"" . ..}} {
        return "the name \"$name\" could write outside the folder"
    }
    set posix [expr {$::tcl_platform(platform) eq "unix"}]
    if {[string first / $name] >= 0 || (!$posix && [string first \\ $name] >= 0)} {
        return "a name holding a path separator could write outside the folder"
    }
    if {!$posix && [regexp {^[A-Za-z]:} $name]} {
        return "a name starting with a drive could write outside the folder"
    }
    if {[string first \0 $name] >= 0} {
        return "a name holding a zero byte cannot be written: the system would take it for the name before that byte"
    }
    return {}
}

# Checks the folders between dir and a target: each must be a real directory
# (never a symbolic link, which could lead out of dir). Creates the missing
# ones. known holds folders already checked or made.
proc ::pakvoltool::SafeParents {dir parts knownVar} {
    upvar 1 $knownVar known
    # From the deepest folder already checked or made (known holds
    # dir,KEY -> its path): entries come after their directories, so that
    # is the parent, and no path is walked again from the top.
    set i [llength $parts]
    set at $dir
    while {$i > 0} {
        set key dir,[join [lrange $parts 0 [expr {$i - 1}]] \0]
        if {[dict exists $known $key]} {
            set at [dict get $known $key]
            break
        }
        incr i -1
    }
    foreach part [lrange $parts $i end] {
        set at [Join $at $part]
        incr i
        if {[catch {file lstat $at st}]} {
            file mkdir $at
        } elseif {$st(type) ne "directory"} {
            error "\"$at\" is a $st(type), not a directory"
        }
        dict set known dir,[join [lrange $parts 0 [expr {$i - 1}]] \0] $at
    }
    return $at
}

proc ::pakvoltool::Cmd_extract {opts archive args} {
    set dir [expr {[dict exists $opts -C] ? [dict get $opts -C] : "."}]
    if {![file isdirectory [Native $dir]]} {
        Fail "extract: -C \"$dir\": no such directory"
    }
    set dir [Native $dir]
    set layout [OpenArchive $archive [EndOffset $opts] [expr {![dict exists $opts -noverify]}]]
    set pages [dict get $layout pages]
    # Where the core can hold folders open, each entry is written by its
    # name in its open folder, which costs the same at any depth; elsewhere
    # by its path.
    set folders {}
    if {[llength [info commands ::pakvol::folder]]} {
        if {[catch {::pakvol::folder $dir} root]} {
            CloseArchive $layout
            Fail "extract: -C \"$dir\": $root"
        }
        set folders [list [list $root $dir 0 {} {} {}]]
        set folderKey {}
    }
    # Files are written by writer threads where the core has them and the
    # archive's pages can be read from any thread; -threads 0 writes them on
    # this thread, as it does for a remote archive, whose reads of a file's
    # pages go together in one request.
    variable extractPool {}
    variable extractJobs {}
    variable extractQueued 0
    variable extractReported 0
    variable deferredLeaves {}
    set threads [expr {[dict exists $opts -threads] ? [dict get $opts -threads] : {}}]
    if {[llength $folders] && $threads ne "0" && [llength [info commands ::pakvol::extractpool]]
            && ![dict exists [$pages info] remote]} {
        catch {set extractPool [::pakvol::extractpool $pages {*}$threads]}
    }
    set known {}
    set checked {}
    set refused {}
    set dirTimes {}
    set dirModes {}
    try {
        set attrs [StoredAttrs $layout]
        # Owners are given as root (unless -no-same-owner) or with
        # -same-owner; set-ID bits are kept with -p where owners are.
        set stored [StoredNodes $layout]
        set targets {}
        dict for {path node} [dict get $stored nodes] {
            if {[dict exists $node hardlink]} {
                dict set targets [dict get $node hardlink] 1
            }
        }
        set sameOwner [expr {[dict exists $opts -same-owner]
                             || ([IsRoot] && ![dict exists $opts -no-same-owner])}]
        variable ownerFailures 0
        variable extractRun [dict create stored $stored index [dict get $layout index] \
            keepLinks [dict exists $opts -keep-links] sameOwner $sameOwner \
            keepSetId [expr {[dict exists $opts -p] && $sameOwner && [IsRoot]}] \
            targets $targets linked {}]
        # Without paths, the entries are taken one at a time from the walk,
        # whose names of the entries above are shared, instead of a list that
        # holds every entry's names (quadratic in the depth).
        set walk {}
        set selected {}
        set files 0
        set bytes 0
        if {[llength $args]} {
            set selected [Select [Entries $layout] $args]
            foreach entry $selected {
                if {[lindex $entry 2] eq "f"} {
                    incr files
                    incr bytes [lindex $entry 4]
                }
            }
        } else {
            # The files and bytes planned are only shown, on a terminal.
            set walk [dict get $layout walk]
            if {[ProgressWanted]} {
                foreach {depth kind name mtime size chunks} $walk {
                    if {$kind eq "f"} {
                        incr files
                        incr bytes $size
                    }
                }
            }
        }
        ProgressStart extract $files $bytes
        # The walk is written in C where it can be: its directories and plain
        # files there, the rest through WalkFile.
        if {$extractPool ne "" && [llength $walk]
                && [llength [info commands ::pakvol::extractwalk]]} {
            variable extractWalk [dict create dir $dir pages $pages attrs $attrs]
            variable walkKnown {}
            variable extractLayoutPages $pages
            # Room in the shared cache for the pages decoded ahead of the
            # writers of large files.
            $pages cachesize 128
            ::pakvol::extractwalk $extractPool [lindex $folders 0 0] $dir $walk $attrs \
                [dict get $stored owners] [dict get $stored nodes] $targets $sameOwner \
                [dict get $extractRun keepSetId] [ProgressWanted]
            set walk {}
        }
        set names {}
        set at 0
        # In the walk, the entries below a refused directory are those after
        # it that are deeper; no key is made.
        set skipBelow 0
        set depth 0
        while 1 {
            if {[llength $walk]} {
                if {$at >= [llength $walk]} {
                    break
                }
                lassign [lrange $walk $at [incr at 6]-1] depth kind name mtime size chunks
                set entry {}
                set parts {}
                if {$depth <= [llength $names]} {
                    set names [lrange $names 0 $depth-2]
                }
                lappend names $name
                if {$skipBelow && $depth > $skipBelow} {
                    continue
                }
                set skipBelow 0
                set entry [list {} $names $kind $mtime $size $chunks]
            } else {
                if {$at >= [llength $selected]} {
                    break
                }
                set entry [lindex $selected $at]
                incr at
            }
            lassign $entry key parts kind mtime size
            if {[llength $refused] && [Below $key $refused]} {
                continue
            }
            if {$kind eq "f"} {
                ProgressFile [Display $parts]
            }
            # The names of a directory already passed are not checked again:
            # in the walk, the directory above came just before and was
            # checked or refused.
            set why {}
            set unchecked $parts
            if {[llength $parts] > 1 && ([llength $walk]
                    || [dict exists $checked [string range $key 0 [string last \0 $key]-1]])} {
                set unchecked [lrange $parts end end]
            }
            foreach part $unchecked {
                set why [UnsafeName $part]
                if {$why ne ""} {
                    break
                }
            }
            if {$why ne ""} {
                Warn "extract: refusing \"[Display $parts]\": $why"
                Refuse
                continue
            }
            if {![llength $walk]} {
                dict set checked $key 1
            }
            set entryAttrs [EntryAttrs $attrs $parts]
            if {[llength $folders]} {
                set common [expr {[llength $walk] ? $depth - 1 : -1}]
                if {[catch {FolderEntry folders folderKey $common $dir $entry $pages $entryAttrs known} msg opts]} {
                    # A writer's file that found the target full ends the run.
                    if {[dict get $opts -errorcode] eq {PAKVOL FAIL}} {
                        return -options $opts $msg
                    }
                    TargetFull $parts $msg $opts
                    Warn "extract: \"[Display $parts]\": $msg"
                    Refuse
                    continue
                }
                # A file queued for the writers is counted when it is done.
                if {$kind eq "f" && $msg ne "queued"} {
                    ProgressDone $size
                }
                continue
            }
            if {[catch {ExtractEntry $dir $entry $pages $entryAttrs known} msg opts]} {
                TargetFull $parts $msg $opts
                Warn "extract: \"[Display $parts]\": $msg"
                Refuse
                continue
            }
            if {$kind eq "d"} {
                lappend dirTimes $msg $mtime
                if {[dict exists $entryAttrs mode]} {
                    lappend dirModes $msg [dict get $entryAttrs mode]
                }
            } else {
                ProgressDone $size
            }
        }
        # A directory's mode could keep what it holds from being written, and
        # writing into a directory changed its time: both are set last, once
        # the writers are done.
        if {$extractPool ne ""} {
            PoolResults [$extractPool results 1]
        }
        LeaveFolders folders folderKey 1
        foreach {mode target} [lreverse $dirModes] {
            if {[catch {file attributes $target -permissions [ExtractedMode $mode]} msg]} {
                Warn "extract: \"$target\": $msg"
            }
        }
        foreach {target mtime} $dirTimes {
            catch {file mtime $target $mtime}
        }
        Summary [expr {[dict get $layout end] - [dict get $layout dataOffset]}]
    } finally {
        if {$extractPool ne ""} {
            catch {$extractPool close}
            set extractPool {}
        }
        foreach leave $deferredLeaves {
            catch {[lindex $leave 0] close}
        }
        set deferredLeaves {}
        foreach level $folders {
            catch {[lindex $level 0] close}
        }
        ProgressClear
        CloseArchive $layout
    }
}

# Ends extract at a write error of the target that every later file would
# meet too (a full disk, a read-only one), naming the system's reason once.
# A page of the archive that cannot be read is not one: extract goes on.
proc ::pakvoltool::TargetFull {parts msg opts} {
    set code [dict get $opts -errorcode]
    if {[lrange $code 0 1] eq {PAKVOL WRITE}
            || ([lindex $code 0] eq "POSIX" && [lindex $code 1] in {ENOSPC EDQUOT EROFS EFBIG EIO})} {
        Fail "extract: cannot write \"[Display $parts]\": [lindex $code 2]"
    }
}

# Skips what lies below the entry being extracted (extract's variables).
proc ::pakvoltool::Refuse {} {
    upvar 1 walk walk depth depth skipBelow skipBelow refused refused key key
    if {[llength $walk]} {
        set skipBelow $depth
    } else {
        lappend refused $key
    }
}

proc ::pakvoltool::Below {key prefixes} {
    foreach prefix $prefixes {
        if {$key eq $prefix || [string first $prefix\0 $key] == 0} {
            return 1
        }
    }
    return 0
}

# Writes one entry below dir, with its stored attributes (mode, link);
# returns the path written.
proc ::pakvoltool::ExtractEntry {dir entry pages attrs knownVar} {
    upvar 1 $knownVar known
    lassign $entry key parts kind mtime size
    if {$kind eq "d"} {
        return [SafeParents $dir $parts known]
    }
    if {[dict exists $attrs link]} {
        set why [LinkProblem $dir $parts [dict get $attrs link] known]
        if {$why ne ""} {
            error "a symbolic link to \"[dict get $attrs link]\" is not made: $why"
        }
    }
    set folder [SafeParents $dir [lrange $parts 0 end-1] known]
    set target [Join $folder [lindex $parts end]]
    if {![catch {file lstat $target st}] && $st(type) eq "directory"} {
        error "a directory of that name is in the way"
    }
    # Made beside the name and renamed over it, as FolderEntry does.
    set temp [file join $folder [TempName]]
    if {[dict exists $attrs link]} {
        # Tcl's file link wants the target to exist, seen from the current
        # folder.
        exec ln -s -- [dict get $attrs link] $temp
    } else {
        WriteClosing $pages $entry [open $temp {WRONLY CREAT EXCL}] [list file delete $temp]
    }
    try {
        if {[dict exists $attrs mode] && ![dict exists $attrs link]} {
            file attributes $temp -permissions [ExtractedMode [dict get $attrs mode]]
        }
        if {![dict exists $attrs link]} {
            file mtime $temp $mtime
        }
        file rename -force $temp $target
    } on error {msg opts} {
        catch {file delete $temp}
        return -options $opts $msg
    }
    if {[dict exists $attrs link]} {
        dict set known link,$target 1
    }
    return $target
}

# The folder calls of extract. foldersVar holds the stack of open folders
# from the extract folder down to the one last written into, each a list of
# its handle, name (the extract folder's path for the first), the length of
# its key (its names joined with /) in the key of the deepest one, and the
# mode and mtime its directory entry stores ("" when none); keyVar holds that
# key. Entries come after their directories and each directory's entries all
# together, so a folder that the next entry is not below is done: it is
# left, and its mode and time are set from its parent.

# The path of the open folder at the depth given (1 for the extract folder).
proc ::pakvoltool::FolderPath {folders depth} {
    set path [lindex $folders 0 1]
    foreach level [lrange $folders 1 $depth-1] {
        set path [Join $path [lindex $level 1]]
    }
    return $path
}

# Leaves the open folders down to the depth given, setting the stored mode
# and time of each one left, through its handle.
proc ::pakvoltool::LeaveFolders {foldersVar keyVar depth} {
    upvar 1 $foldersVar folders $keyVar key
    variable extractQueued
    variable extractReported
    variable deferredLeaves
    while {[llength $folders] > $depth} {
        lassign [lindex $folders end] handle name
        set mode [lindex $folders end 3]
        set mtime [lindex $folders end 4]
        set owner [lindex $folders end 5]
        set path {}
        if {$mode ne "" || [llength $owner]} {
            set path [FolderPath $folders [llength $folders]]
        }
        set folders [lreplace $folders[set folders {}] end end]
        set key [string range $key[set key {}] 0 [lindex $folders end 2]-1]
        # A folder that files queued for the writers may still be written
        # into is finished once they are done; the folders are finished in
        # the order they are left.
        if {$extractQueued > $extractReported || [llength $deferredLeaves]} {
            lappend deferredLeaves [list $handle $path $mode $mtime $owner $extractQueued]
            if {[llength $deferredLeaves] > 256} {
                variable extractPool
                PoolResults [$extractPool results 1]
            }
            continue
        }
        FinishFolder $handle $path $mode $mtime $owner
    }
}

# Gives a folder left its stored owner, mode and time, through its own
# descriptor (the name in its parent may name a link by now, swapped in
# while the folder was filled), and closes its handle.
proc ::pakvoltool::FinishFolder {handle path mode mtime owner} {
    OwnerKept $path [GiveOwner $handle . $owner 0]
    if {$mode ne ""} {
        if {[catch {$handle setmode . [ExtractedMode $mode]} msg opts]} {
            Warn "extract: \"$path\": [FolderProblem $opts "could not set permissions for file" $path $msg]"
        }
    }
    if {$mtime ne ""} {
        catch {$handle settime . $mtime}
    }
    $handle close
}

# Reports the results of the files the writers finished (in the order they
# were queued) as extract reports a file it wrote itself, and finishes the
# folders left that no queued file is written into any more. A target found
# full fails the run.
proc ::pakvoltool::PoolResults {results} {
    variable extractJobs
    variable extractReported
    variable deferredLeaves
    variable extractLayoutPages
    if {![llength $results]} {
        return
    }
    # The jobs reported, from the front of the queue.
    set first $extractReported
    set taken [llength $results]
    foreach result $results job [lrange $extractJobs 0 $taken-1] {
        lassign $result step code reason ownerWhy
        lassign $job parts path temp size chunks
        incr extractReported
        if {$ownerWhy ne ""} {
            OwnerKept [Display $parts] $ownerWhy
        }
        switch -- $step {
            ok {
                ProgressDone $size
                continue
            }
            skipped {continue}
        }
        # The queue stays whole until here: a failed run closes the pool.
        set extractJobs [lrange $extractJobs [expr {$extractReported - $first}] end]
        set first $extractReported
        PoolProblem $parts $path $temp $chunks $step $code $reason
    }
    set extractJobs [lrange $extractJobs[set extractJobs {}] [expr {$extractReported - $first}] end]
    while {[llength $deferredLeaves] && [lindex $deferredLeaves 0 5] <= $extractReported} {
        set deferredLeaves [lassign $deferredLeaves leave]
        FinishFolder {*}[lrange $leave 0 4]
    }
}

# Reports a file the writers could not write (step the one that failed,
# code and reason the system's) as extract reports a file it wrote itself;
# a target found full fails the run.
proc ::pakvoltool::PoolProblem {parts path temp chunks step code reason} {
    variable extractLayoutPages
    switch -- $step {
        read {set msg [PageProblem $extractLayoutPages $chunks]}
        open {set msg "couldn't open \"[Join [file dirname $path] $temp]\": $reason"}
        write {set msg "cannot write: $reason"}
        mode {set msg "could not set permissions for file \"$path\": $reason"}
        time {set msg "could not set modification time for file \"$path\": $reason"}
        rename {set msg "couldn't rename \"$path\": $reason"}
    }
    set opts [list -errorcode [expr {$step eq "write" ? [list PAKVOL WRITE $reason]
                                     : [list POSIX $code $reason]}]]
    TargetFull $parts $msg $opts
    Warn "extract: \"[Display $parts]\": $msg"
}

# The calls back of the walk in C (::pakvol::extractwalk), which writes the
# directories and plain files of the walk itself and reports through these
# as the loop of Cmd_extract does. extractWalk holds dir, pages and attrs.

# A name refused.
proc ::pakvoltool::WalkRefused {parts why} {
    Warn "extract: refusing \"[Display $parts]\": $why"
}

# An entry that could not be written (msg, with the error code code).
proc ::pakvoltool::WalkProblem {parts msg code} {
    TargetFull $parts $msg [list -errorcode $code]
    Warn "extract: \"[Display $parts]\": $msg"
}

proc ::pakvoltool::WalkOwnerKept {parts why} {
    OwnerKept [Display $parts] $why
}

# A file entry that is more than a plain file (a link, a FIFO or device, a
# name of a file with several), written in the open folder handle: "ok", or
# "failed" when it is reported.
proc ::pakvoltool::WalkFile {handle path entry} {
    variable extractWalk
    variable walkKnown
    set parts [lindex $entry 1]
    set attrs [EntryAttrs [dict get $extractWalk attrs] $parts]
    if {[catch {
        lassign [FileChecks [dict get $extractWalk dir] $parts [lindex $entry 5] $attrs walkKnown] node owner
        FolderFile $handle $path $entry [dict get $extractWalk pages] $attrs $node $owner walkKnown 0
    } msg opts]} {
        if {[dict get $opts -errorcode] eq {PAKVOL FAIL}} {
            return -options $opts $msg
        }
        WalkProblem $parts $msg [dict get $opts -errorcode]
        return failed
    }
    return ok
}

# The files and bytes done so far and the file at hand.
proc ::pakvoltool::WalkProgress {files bytes parts} {
    variable run
    dict set run doneFiles $files
    dict set run doneBytes $bytes
    dict set run current [Display $parts]
    ShowRun
}

# Fails as a folder call did (opts its options), keeping its error code.
proc ::pakvoltool::FolderFail {opts what path msg} {
    return -code error -level 1 -errorcode [dict get $opts -errorcode] \
        [FolderProblem $opts $what $path $msg]
}

# The message of a failed folder call, naming the path as Tcl's own file
# commands do.
proc ::pakvoltool::FolderProblem {opts what path msg} {
    set code [dict get $opts -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        return "$what \"$path\": [lindex $code 2]"
    }
    return $msg
}

# The open folder of the directory parts below the extract folder, entered
# (and made when missing) from the deepest open one it lies below; each must
# be a real directory. Folders the entry is not below are left first.
proc ::pakvoltool::EnterFolders {foldersVar keyVar common parts} {
    upvar 1 $foldersVar folders $keyVar key
    set depth [llength $folders]
    if {$common >= 0} {
        set depth [expr {min($depth, $common + 1)}]
    } else {
        # The names were checked: none holds a /.
        set want [join $parts /]
        while {$depth > 1} {
            set length [lindex $folders $depth-1 2]
            if {[string equal -length $length $key $want]
                    && [string index $want $length] in {"" /}} {
                break
            }
            incr depth -1
        }
    }
    LeaveFolders folders key $depth
    set handle [lindex $folders end 0]
    foreach part [lrange $parts [llength $folders]-1 end] {
        set name [Native $part]
        if {[catch {$handle lstat $name} st]} {
            if {[catch {$handle mkdir $name} msg opts]} {
                set path [Join [FolderPath $folders [llength $folders]] $part]
                FolderFail $opts "can't create directory" $path $msg
            }
        } elseif {[dict get $st type] ne "directory"} {
            set path [Join [FolderPath $folders [llength $folders]] $part]
            error "\"$path\" is a [dict get $st type], not a directory"
        }
        if {[catch {$handle enter $name} handle opts]} {
            set path [Join [FolderPath $folders [llength $folders]] $part]
            FolderFail $opts "couldn't enter" $path $handle
        }
        if {[llength $folders] > 1} {
            append key /
        }
        append key $part
        lappend folders [list $handle $part [string length $key] {} {} {}]
    }
    return $handle
}

# The path of an entry in the deepest open folder, joined only when needed:
# for messages and the links made.
proc ::pakvoltool::EntryPath {folders parts} {
    Join [FolderPath $folders [llength $folders]] [lindex $parts end]
}

# Writes one entry in its open folder, with its stored attributes (mode,
# link), as ExtractEntry does by paths.
proc ::pakvoltool::FolderEntry {foldersVar keyVar common dir entry pages attrs knownVar} {
    upvar 1 $foldersVar folders $keyVar folderKey $knownVar known
    lassign $entry key parts kind mtime size
    if {$kind eq "d"} {
        EnterFolders folders folderKey $common $parts
        set mode [expr {[dict exists $attrs mode] ? [dict get $attrs mode] : ""}]
        lset folders end 3 $mode
        lset folders end 4 $mtime
        variable extractRun
        if {[dict get $extractRun sameOwner]} {
            lset folders end 5 [EntryOwner [dict get $extractRun stored] $parts]
        }
        return
    }
    lassign [FileChecks $dir $parts [lindex $entry 5] $attrs known] node owner
    set handle [EnterFolders folders folderKey $common [lrange $parts 0 end-1]]
    FolderFile $handle [EntryPath $folders $parts] $entry $pages $attrs $node $owner known 1
}

# The checks of a file entry at parts (with chunks and its stored attrs)
# before it is written below dir; returns its node and owner, as extract
# gives them.
proc ::pakvoltool::FileChecks {dir parts chunks attrs knownVar} {
    upvar 1 $knownVar known
    variable extractRun
    set stored [dict get $extractRun stored]
    set node [EntryNode $stored [dict get $extractRun index] $parts $chunks]
    set owner [expr {[dict get $extractRun sameOwner] ? [EntryOwner $stored $parts] : {}}]
    if {[dict exists $attrs link] && ![dict get $extractRun keepLinks]} {
        set why [LinkProblem $dir $parts [dict get $attrs link] known]
        if {$why ne ""} {
            error "a symbolic link to \"[dict get $attrs link]\" is not made: $why"
        }
    }
    if {[dict exists $node type] && [dict get $node type] ne "fifo" && ![IsRoot]} {
        error "a device file is not made: only root can make one"
    }
    return [list $node $owner]
}

# Writes the file entry (not a directory) as its last name in the open
# folder handle, path its path for messages and links, with its stored
# attrs, node and owner; with usePool true a plain file is queued for the
# writers, when there are some ("queued" is returned).
proc ::pakvoltool::FolderFile {handle path entry pages attrs node owner knownVar usePool} {
    upvar 1 $knownVar known
    variable extractRun
    lassign $entry key parts kind mtime size
    set name [Native [lindex $parts end]]
    if {![catch {$handle lstat $name} st] && [dict get $st type] eq "directory"} {
        error "a directory of that name is in the way"
    }
    # Made beside the name, complete, and renamed over it: what the name
    # held stays until then, and neither a symbolic link nor a hard link to
    # a file elsewhere is written through.
    set temp [TempName]
    set mode [expr {[dict exists $attrs mode] ? [ExtractedMode [dict get $attrs mode]] : ""}]
    set first [expr {[dict exists $node hardlink] ? [dict get $node hardlink] : ""}]
    if {[dict exists $attrs link] || [dict exists $node type]
            || ($first ne "" && [dict exists $extractRun linked $first])} {
        # A link, a FIFO, a device or a second name of a file this run
        # wrote: made under the temporary name, given its owner and time
        # there (a second name shares its first's), renamed over the name.
        if {[dict exists $attrs link]} {
            set made [catch {$handle symlink [dict get $attrs link] $temp} msg opts]
            set what "could not create symbolic link"
        } elseif {[dict exists $node type]} {
            set made [catch {$handle mknod $temp [dict get $node type] \
                [expr {$mode eq "" ? 0o644 : $mode}] [DictOr $node major 0] [DictOr $node minor 0]} msg opts]
            set what "could not create [dict get $node type] file"
        } else {
            set made [catch {$handle hardlink [dict get $extractRun linked $first] $temp} msg opts]
            set what "could not create hard link"
        }
        if {$made} {
            FolderFail $opts $what $path $msg
        }
        if {$first eq "" || ![dict exists $extractRun linked $first]} {
            OwnerKept [Display $parts] [GiveOwner $handle $temp $owner 1]
            if {[dict exists $node type] && $mode ne ""} {
                # Through the name: a FIFO would block an open.
                catch {$handle chmod $temp $mode}
            }
            catch {$handle utime $temp $mtime}
        }
        if {[catch {$handle rename $temp $name} msg opts]} {
            catch {$handle delete $temp}
            FolderFail $opts $what $path $msg
        }
        if {[dict exists $attrs link]} {
            dict set known link,$path 1
        }
        return
    }
    variable extractPool
    if {$usePool && $extractPool ne "" && ![dict exists $extractRun targets [join $parts /]]} {
        variable extractJobs
        variable extractQueued
        variable extractLayoutPages $pages
        set results [$extractPool write $handle $temp $name [lindex $entry 5] $size \
                         [dict exists $node sparse] $mode $mtime $owner]
        lappend extractJobs [list $parts $path $temp $size [lindex $entry 5]]
        incr extractQueued
        PoolResults $results
        return queued
    }
    if {[catch {$handle create $temp} out opts]} {
        FolderFail $opts "couldn't open" [Join [file dirname $path] $temp] $out
    }
    # The owner, mode and time go through the channel's descriptor, before
    # the rename: no name is looked up that could be a link by then. The
    # owner first: a change of owner clears the set-ID bits.
    set copy [expr {[dict exists $node sparse] ? "CopySparse" : "CopyOut"}]
    WriteClosing $pages $entry $out [list catch [list $handle delete $temp]] [list apply {
        {handle out mode mtime path owner parts} {
            ::pakvoltool::OwnerKept [::pakvoltool::Display $parts] \
                [::pakvoltool::GiveOwner $handle $out $owner 0]
            if {$mode ne "" && [catch {$handle setmode $out $mode} msg opts]} {
                ::pakvoltool::FolderFail $opts "could not set permissions for file" $path $msg
            }
            if {[catch {$handle settime $out $mtime} msg opts]} {
                ::pakvoltool::FolderFail $opts "could not set modification time for file" $path $msg
            }
        }} $handle $out $mode $mtime $path $owner $parts] $copy
    if {[catch {$handle rename $temp $name} msg opts]} {
        catch {$handle delete $temp}
        FolderFail $opts "couldn't rename" $path $msg
    }
    if {[dict exists $extractRun targets [join $parts /]]} {
        dict set extractRun linked [join $parts /] [file normalize $path]
    }
}

# A name for a file that extract writes beside the one it replaces, unique
# in the process; the file is made exclusively, so a name someone else holds
# fails instead of being written through.
namespace eval ::pakvoltool {
    variable tempCount 0
}
proc ::pakvoltool::TempName {} {
    variable tempCount
    return .pakvol-extract-[pid]-[incr tempCount]
}

# Copies a file's bytes into out, a new file's channel, runs finish (a
# command, when given) and closes it. When either fails, remove (a command)
# is run after the close, so that no file is left that holds only part of
# what is stored.
proc ::pakvoltool::WriteClosing {pages entry out remove {finish {}} {copy CopyOut}} {
    try {
        fconfigure $out -translation binary
        $copy $pages $entry $out
        {*}$finish
    } on error {msg opts} {
        catch {close $out}
        set out {}
        {*}$remove
        return -options $opts $msg
    } finally {
        if {$out ne ""} {
            close $out
        }
    }
}

# The permission bits extract gives a file or directory stored with mode:
# all but set-user-ID and set-group-ID. The extracted file belongs to whoever
# runs extract, so those bits would lend that user's rights to anyone who
# can run the file.
proc ::pakvoltool::ExtractedMode {mode} {
    variable extractRun
    set keep [expr {[info exists extractRun] && [dict exists $extractRun keepSetId]
                    && [dict get $extractRun keepSetId] ? 0o7777 : 0o1777}]
    format 0o%o [expr {$mode & $keep}]
}

# Why a symbolic link stored at parts, to target, is not made below dir, or
# "" when it is: only a link that cannot lead a later write out of dir is.
# Its target must be relative; its .. parts must all come first and not climb
# above dir from the link's folder (which extract makes as a real
# directory); and none of the names after them may be an existing symbolic
# link that this extract did not make (links it makes obey the same rule).
proc ::pakvoltool::LinkProblem {dir parts target knownVar} {
    upvar 1 $knownVar known
    if {$target eq ""} {
        return "its target is empty"
    }
    if {[string index $target 0] in {/ \\ ~} || [regexp {^[A-Za-z]:} $target]} {
        return "its target is not relative to the link"
    }
    set at [lrange $parts 0 end-1]
    set named 0
    foreach part [split $target /] {
        if {$part in {"" .}} {
            continue
        }
        if {$part eq ".."} {
            if {$named} {
                return "its target climbs with .. after a name, which a link on the way could turn elsewhere"
            }
            if {![llength $at]} {
                return "its target lies outside the folder"
            }
            set at [lrange $at 0 end-1]
            continue
        }
        set named 1
        lappend at $part
        set disk [file join $dir {*}[lmap name $at {Native $name}]]
        if {![catch {file lstat $disk st}] && $st(type) eq "link" && ![dict exists $known link,$disk]} {
            return "its target passes through \"$disk\", a symbolic link that could lead anywhere"
        }
    }
    return {}
}

# ---------------------------------------------------------------------------
# info and verify
# ---------------------------------------------------------------------------

# Decodes every page once. Returns a dict: lengths (page -> decoded length,
# or "" when it cannot be decoded) and kinds (page -> md5, crc32, bad,
# toolarge or ""). With check set, each page is checked against its digest
# as the core decodes it (the archive is open with -verify 1), and its digest
# kind is the one the core reports; a page that fails the check is decoded
# again unchecked for its length, so that its chunks can still be judged.
proc ::pakvoltool::ScanPages {layout check command} {
    set pages [dict get $layout pages]
    set count [dict get $layout count]
    set lengths {}
    set kinds {}
    try {
        for {set i 0} {$i < $count} {incr i} {
            Progress "pakvol: $command: page [expr {$i + 1}] of $count"
            if {![catch {$pages get $i} data opts]} {
                lappend lengths [string length $data]
                lappend kinds [expr {$check ? [dict get [$pages pageinfo $i] digestkind] : ""}]
                continue
            }
            set reason [lrange [dict get $opts -errorcode] 0 1]
            if {$reason eq {PAKVOL DIGEST}} {
                $pages configure -verify 0
                set length [expr {[catch {$pages get $i} data] ? "" : [string length $data]}]
                $pages configure -verify 1
                lappend lengths $length
                lappend kinds bad
                continue
            }
            lappend lengths {}
            # "toolarge" when it would decode past the page size.
            lappend kinds [expr {$reason eq {PAKVOL TOOLARGE} ? "toolarge" : ""}]
        }
    } finally {
        ProgressClear
    }
    dict create lengths $lengths kinds $kinds
}

proc ::pakvoltool::TempDir {} {
    foreach var {TMPDIR TMP TEMP} {
        if {[info exists ::env($var)] && [file isdirectory $::env($var)]} {
            return $::env($var)
        }
    }
    return /tmp
}

# What goes wrong with a file's chunks: a list of messages. asideBit marks
# the page numbers of an aside archive.
proc ::pakvoltool::ChunkProblems {chunks lengths asideBit} {
    set problems {}
    set i 0
    foreach {page offset size} $chunks {
        incr i
        if {$page & $asideBit} {
            lappend problems "chunk $i names page $page of an aside archive, which is not part of this file"
        } elseif {$page < 0 || $page >= [llength $lengths]} {
            lappend problems "chunk $i names page $page, which does not exist"
        } elseif {[lindex $lengths $page] eq ""} {
            lappend problems "chunk $i lies in page $page, which cannot be decoded"
        } elseif {$offset < 0 || $size < 0 || $offset + $size > [lindex $lengths $page]} {
            lappend problems "chunk $i (offset $offset, size $size) lies outside page $page\
                of [lindex $lengths $page] bytes"
        }
    }
    return $problems
}

proc ::pakvoltool::Cmd_verify {opts archive} {
    variable pageBound
    # The core checks each page against its digest as it decodes it.
    set layout [OpenArchive $archive [EndOffset $opts] 1 0]
    set indexChecked [[dict get $layout index] checked]
    set found {}
    try {
        set scan [ScanPages $layout 1 verify]
        set lengths [dict get $scan lengths]
        set byKind {md5 0 crc32 0}
        set i 0
        foreach length $lengths kind [dict get $scan kinds] {
            if {$length eq "" && $kind eq "toolarge"} {
                lappend found "page $i: it would decode to more than $pageBound"
            } elseif {$length eq ""} {
                lappend found "page $i: cannot be decoded"
            } elseif {$kind eq "bad"} {
                lappend found "page $i: its bytes do not match its digest"
            } else {
                dict incr byKind $kind
            }
            incr i
        }
        if {[dict get $layout method] eq ""} {
            lappend found "trailer: unknown compression code [dict get $layout code]"
        }
        # The index handle finds the files whose chunks do not fit; their
        # problems are told here.
        set check [[dict get $layout index] chunkcheck $lengths [dict get $layout asideBit]]
        set files [dict get $check files]
        foreach {parts chunks} [dict get $check misfits] {
            foreach problem [ChunkProblems $chunks $lengths [dict get $layout asideBit]] {
                lappend found "file [Display $parts]: $problem"
            }
        }
    } finally {
        CloseArchive $layout
    }
    foreach line $found {
        puts $line
    }
    set count [dict get $layout count]
    if {[llength $found]} {
        Fail "verify: \"$archive\" is damaged: [Count [llength $found] problem]"
    }
    set crc [dict get $byKind crc32]
    set how [expr {$crc ? "[dict get $byKind md5] by MD5, $crc by their\
        crc32 digest (MD5 cannot check those)" : "each against its MD5 digest"}]
    # An index written with its digest was checked against it as it was read.
    set checked [expr {$indexChecked ? "index checked against its digest"
                       : "index unchecked (written without a digest)"}]
    puts "OK: [Count $count page] decoded, $how; [Count $files file] within their pages; $checked"
}

proc ::pakvoltool::Cmd_info {opts archive} {
    # Figures only: a page is counted as it decodes. The index handle gives
    # the figures of the entries, so no walk is made.
    set layout [OpenArchive $archive [EndOffset $opts] 0 0]
    try {
        set scan [ScanPages $layout 0 info]
        set lengths [dict get $scan lengths]
        set stored [expr {[dict get $layout tableStart] - [dict get $layout dataOffset]}]
        set decoded 0
        set undecodable 0
        foreach length $lengths {
            if {$length eq ""} {
                incr undecodable
            } else {
                incr decoded $length
            }
        }
        lassign [Savings $layout $lengths] fileBytes files dirs unique packedSaved
        set method [dict get $layout method]
        if {$method eq ""} {
            set method "code [dict get $layout code]"
        }
        set count [dict get $layout count]
        set ratio -
        if {$stored} {
            set ratio [format %.2f [expr {double($decoded) / $stored}]]
        }
        set lines [list \
            archive [expr {[IsAddress $archive] ? [SafeAddress $archive] : $archive}] \
            head "[dict get $layout dataOffset] bytes" \
            "archive bytes" "[expr {[dict get $layout end] - [dict get $layout dataOffset]}] bytes" \
            compression $method \
            "page size" [dict get [dict merge {pakvol.pagesize unknown} [dict get $layout meta]] pakvol.pagesize] \
            pages $count \
            "stored bytes" $stored \
            "decoded bytes" $decoded \
            "compression ratio" $ratio \
            "tables" "[expr {[dict get $layout tablesEnd] - [dict get $layout tableStart]}] bytes" \
            "index" "[dict get $layout indexSize] bytes" \
            files $files \
            directories $dirs \
            "file bytes" $fileBytes \
            "saved by de-duplication" "[expr {$fileBytes - $unique}] bytes" \
            "saved by packing small files" "$packedSaved bytes" \
            "end offset" [dict get $layout end]]
        if {$undecodable} {
            lappend lines "undecodable pages" $undecodable
        }
        foreach {label value} $lines {
            puts [format "%-29s %s" $label: $value]
        }
    } finally {
        CloseArchive $layout
    }
}

# The figures behind info's savings: {file bytes, files, directories, unique
# bytes, bytes saved by packing}.
#  - Unique bytes: per page, the bytes that one or more chunks use, once; the
#    file bytes beyond them are what de-duplication saved.
#  - Packing: a page that holds several different pieces (small files, or
#    last pieces of larger files) is compared with what each piece would have
#    cost as a page of its own: its record, compressed alone as the archive
#    compresses, and its entry in the tables.
proc ::pakvoltool::Savings {layout lengths} {
    # The pieces of the pages, per page and once each, from the index handle.
    set pieces [[dict get $layout index] figures]
    foreach {key var} {filebytes fileBytes files files dirs dirs unique unique} {
        set $var [dict get $pieces $key]
    }
    set packedSaved 0
    set pages [dict get $layout pages]
    set alone [AloneCosts [dict get $layout method]]
    try {
        foreach {page shared} [dict get $pieces shared] {
            if {$page < 0 || $page >= [llength $lengths]
                    || [lindex $lengths $page] eq "" || [catch {$pages get $page} data]} {
                continue
            }
            set cost 0
            foreach {offset size} $shared {
                incr cost [{*}$alone data [string range $data $offset [expr {$offset + $size - 1}]]]
            }
            incr packedSaved [expr {$cost - [{*}$alone page $page $pages]}]
        }
    } finally {
        {*}$alone done
    }
    list $fileBytes $files $dirs $unique $packedSaved
}

# A command prefix that measures what data costs as a page of its own in an
# archive that compresses with `method` (none when the method is unknown):
# its record and its entries in the tables, as the core stores it. Called
# with "data BYTES" it gives that cost; with "page N HANDLE" the cost of page
# N of the handle's archive; with "done" it removes its scratch archive, in
# the temporary folder, where the pages are measured. A page's entries in
# the tables are the same bytes for every page (the tables over the pages),
# measured once.
proc ::pakvoltool::AloneCosts {method} {
    if {$method ni {none zlib zstd}} {
        set method none
    }
    set scratch [file join [TempDir] pakvol-info-[pid]]
    file delete -force $scratch
    set pages [::pakvol::pages -compression $method $scratch]
    $pages add x
    set info [$pages info]
    set tableBytes [expr {([dict get $info tablesend] - [dict get $info regionend])
                          / [dict get $info length]}]
    list ::pakvoltool::AloneCost $scratch $pages $tableBytes
}

proc ::pakvoltool::AloneCost {scratch pages tableBytes what args} {
    if {$what eq "done"} {
        catch {$pages delete}
        file delete -force $scratch $scratch-journal
        return
    }
    if {$what eq "page"} {
        lassign $args page handle
        return [expr {$tableBytes + [dict get [$handle pageinfo $page] size]}]
    }
    set data [lindex $args 0]
    if {![string length $data]} {
        return $tableBytes
    }
    expr {$tableBytes + [dict get [$pages pageinfo [$pages add $data]] size]}
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

proc ::pakvoltool::Help {} {
    variable commands
    set text "usage: pakvol COMMAND ARGS...\n"
    dict for {name entry} $commands {
        append text "  pakvol $name [lindex $entry 0]\n"
    }
    append text "See doc/tool.md for what each command does."
    return $text
}

proc ::pakvoltool::Main {argv} {
    variable commands
    variable problems
    if {![llength $argv]} {
        UsageFail "usage: pakvol create|add|rm|list|cat|extract|info|verify|compact|diff|wrap ARGS... (pakvol help for more)"
    }
    variable quiet
    set words [lassign $argv command]
    # -q may also stand before the command, any command.
    while {$command eq "-q" && [llength $words]} {
        set words [lassign $words command]
        set quiet 1
    }
    if {$command in {help -h -help --help}} {
        puts [Help]
        return 0
    }
    if {$command in {--version -version}} {
        puts "pakvol @PROJECT_VERSION@"
        return 0
    }
    if {![dict exists $commands $command]} {
        UsageFail "unknown command \"$command\": must be [join [dict keys $commands] ", "]"
    }
    lassign [ParseArgs $command $words] opts positional
    # A remote archive is read-only: the commands that write refuse it.
    if {$command in {create add rm compact} && [IsAddress [lindex $positional 0]]} {
        Fail "$command: [SafeAddress [lindex $positional 0]] is a remote archive, which is\
            read-only: $command needs a local file"
    }
    variable current $command
    Cmd_$command $opts {*}$positional
    expr {$problems ? 1 : 0}
}

# Runs the tool on the words of a command line and returns its exit status;
# an error is reported as one line on stderr.
proc ::pakvoltool::Run {argv} {
    variable quiet 0
    variable problems 0
    variable rawNames 0
    variable noticed {}
    variable record {}
    if {![catch {Main $argv} status opts]} {
        return $status
    }
    ProgressClear
    set code [dict get $opts -errorcode]
    # A reader that went away (list | head) needs no message.
    if {[lrange $code 0 1] eq {POSIX EPIPE}} {
        catch {close stdout}
        return 1
    }
    puts stderr "pakvol: [OneLine $status]"
    expr {[lrange $code 0 1] eq {PAKVOL USAGE} ? 2 : 1}
}

# The commands that live in files of their own.
foreach file {pakvoltoolCompact.tcl pakvoltoolDiff.tcl pakvoltoolNodes.tcl pakvoltoolWrap.tcl} {
    source [file join [file dirname [info script]] $file]
}
unset file

package provide vfs::pakvol::tool @PROJECT_VERSION@
