# Mutation check: damaged and hostile forms of real archives, each read by
# the tool's commands and through a mount under a memory limit and a
# timeout. Not part of CI (a default run takes several minutes).
#
#   tclsh bench/mutate.tcl BUILD_DIR ?-count N? ?-jobs J? ?-seed S?
#                          ?-memory MiB? ?-timeout SEC? ?-only M? ?-keep?
#
# -only M makes the same mutants but runs only mutant M, and keeps it (as
# mM.pkv in the work folder, which -keep keeps) to look at.
#
# The archives are packed from Tcl's own script library with the tool and a
# mount (zlib and stored pages, small and large pages, MD5 and crc32
# digests). Each mutant is one of:
#   flip      1 to 8 bits flipped, anywhere or in the tables, index and trailer
#   truncate  the file cut short
#   swap      two regions exchanged
#   trailer   the index size, page count or method byte of the trailer replaced
#             by a huge, negative or off-by-one value
#   table     a stored size or digest replaced, or two swapped
#   bomb      a page, or the index record, replaced by a small zlib stream
#             that inflates to 1.9 GiB
#   index     the index blob with 32-bit fields replaced and bits flipped
#   tree      a made index: 10,000 or 2,000 levels deep, names such as ., ..,
#             empty, with slashes, backslashes, drives and control
#             characters, huge child and chunk counts, chunks out of range,
#             links that lead out of the folder with files below them
# and is read with list, list -l, info, verify, cat of one file, extract,
# and a script that mounts it read-only and reads every file.
#
# Each run is counted as: crash (ended by a signal, or an exit status the
# tool never gives), hang (killed at the timeout), runaway memory (a peak
# resident size above 256 MiB, or a failure to allocate under the limit),
# write outside (extract left anything outside its folder: a symbolic link
# to a folder beside it is planted in it first), multi-line error (a line on
# stderr that is not one of the tool's "pakvol: ..." lines, such as the rest
# of a message that spans lines, or a stack trace), wrong bytes (cat or
# extract exited 0 but gave bytes of a file that differ from the file packed:
# cat's output, or a file extract wrote at the path of a packed file). The
# exit status is 1 when any run falls into one of these.

proc usage {} {
    puts stderr "usage: tclsh bench/mutate.tcl BUILD_DIR ?-count N? ?-jobs J? ?-seed S?\
        ?-memory MiB? ?-timeout SEC? ?-only M? ?-keep?"
    exit 2
}
if {[llength $argv] < 1} usage
set buildDir [file normalize [lindex $argv 0]]
set settings {-count 2200 -jobs 4 -seed 13 -memory 1024 -timeout 30 -only 0 -keep 0}
for {set i 1} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    if {$word eq "-keep"} {
        dict set settings -keep 1
    } elseif {[dict exists $settings $word] && $i + 1 < [llength $argv]} {
        dict set settings $word [lindex $argv [incr i]]
    } else {
        usage
    }
}
foreach {name var} {-count count -jobs jobs -seed seed -memory memory -timeout timeout -only only -keep keep} {
    set $var [dict get $settings $name]
}
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol

set tclsh [info nameofexecutable]
set tool [file join $buildDir pakvol]
set peakLimit [expr {256 * 1024}]  ;# KiB, as /usr/bin/time reports it
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-mutate-[pid]]
file mkdir $work
expr {srand($seed)}

proc rnd {n} {expr {int(rand() * $n)}}
proc pick {list} {lindex $list [rnd [llength $list]]}

proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}
proc writeFile {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}

# ---------------------------------------------------------------------------
# Real archives

set tree [file join $work tree]
file mkdir $tree/lib
foreach name {init.tcl auto.tcl package.tcl tm.tcl clock.tcl history.tcl} {
    if {[file exists [file join [info library] $name]]} {
        file copy [file join [info library] $name] $tree/lib/$name
    }
}
file copy [file join [info library] msgs] $tree/lib/msgs
set noise {}
for {set i 0} {$i < 40000} {incr i} {
    append noise [binary format I [expr {int(rand() * 4294967296) - 2147483648}]]
}
writeFile $tree/noise $noise
writeFile $tree/copy1 [string repeat $noise 2]
writeFile $tree/copy2 [string repeat $noise 2]
writeFile $tree/empty {}

proc runTool {args} {
    exec $::tclsh $::tool {*}$args 2>@1
}
set bases {}
foreach {name options} {
    zlib {}
    stored {-compression none -pagesize 4096 -smallfilesize 1024}
    large {-pagesize 65536}
} {
    set path [file join $work base-$name.pkv]
    runTool create -q {*}$options -C $tree $path lib noise copy1 copy2 empty
    lappend bases $path
}
set path [file join $work base-crc.pkv]
set mnt [file join $work mnt]
vfs::pakvol::Mount $path $mnt -hash crc32 -pagesize 16384
file copy $tree/lib $mnt/lib
file copy $tree/noise $mnt/noise
vfs::pakvol::Unmount $mnt
lappend bases $path

# ---------------------------------------------------------------------------
# Taking an archive apart and putting it together

# {head records digests indexRecord code} of an archive at the end of bytes.
proc parseArchive {bytes} {
    set end [string length $bytes]
    binary scan [string range $bytes end-15 end] IIcu indexSize count code
    set tableStart [expr {$end - 16 - $indexSize - 20 * $count}]
    set digests [string range $bytes $tableStart [expr {$tableStart + 16 * $count - 1}]]
    binary scan [string range $bytes [expr {$tableStart + 16 * $count}] end] I$count sizes
    set region 0
    foreach s $sizes {incr region $s}
    set at [expr {$tableStart - $region}]
    set head [string range $bytes 0 $at-1]
    set records {}
    foreach s $sizes {
        lappend records [string range $bytes $at [expr {$at + $s - 1}]]
        incr at $s
    }
    set indexRecord [string range $bytes [expr {$end - 16 - $indexSize}] end-16]
    list $head $records $digests $indexRecord $code
}

proc assemble {head records digests indexRecord code} {
    set out $head
    set sizes {}
    foreach r $records {
        append out $r
        append sizes [binary format I [string length $r]]
    }
    append out $digests $sizes $indexRecord
    append out [binary format IIc [string length $indexRecord] [llength $records] $code] PKV0002
}

proc recordBytes {record} {
    if {$record eq ""} {return ""}
    binary scan $record cu method
    set payload [string range $record 1 end]
    if {$method == 1} {
        return [zlib inflate $payload]
    }
    return $payload
}

# A raw deflate stream of 1.9 GiB of zero bytes (about 1.9 MB).
proc bombPayload {} {
    set z [zlib stream deflate -level 9]
    set block [string repeat \0 [expr {16 << 20}]]
    set out {}
    for {set n 0} {$n < 118} {incr n} {
        $z put $block
        append out [$z get]
    }
    $z put -finalize {}
    append out [$z get]
    $z close
    return $out
}
set bomb [binary format c 1][bombPayload]

# ---------------------------------------------------------------------------
# Index blobs made by hand

proc child {name mtime chunks} {
    set n [string length [encoding convertto utf-8 $name]]
    set out [binary format c [expr {min($n, 255)}]][string range [encoding convertto utf-8 $name] 0 254]\0
    append out [binary format W $mtime]
    if {$chunks eq "dir"} {
        return $out[binary format I -1]
    }
    append out [binary format I [expr {[llength $chunks] / 3}]]
    foreach c $chunks {append out [binary format I $c]}
    return $out
}
proc dir {children} {
    set out [binary format I [llength $children]]
    foreach c $children {append out $c}
    return $out
}
proc blob {root {meta {}}} {
    set out PKV2.200$root[binary format I [expr {[llength $meta] / 2}]]
    foreach {k v} $meta {
        set item [encoding convertto utf-8 $k]\0[encoding convertto utf-8 $v]
        append out [binary format I [string length $item]]$item
    }
    return $out
}

# A directory chain `depth` deep with a file at the bottom (and at every
# level when `files` is set).
proc deepBlob {depth files} {
    set inner [dir [list [child f 1 {0 0 10}]]]
    for {set i 0} {$i < $depth} {incr i} {
        set kids [list [child d 1 dir]$inner]
        if {$files} {lappend kids [child f 1 {0 0 10}]}
        set inner [dir $kids]
    }
    blob $inner
}

proc oddBlob {} {
    set names [list . .. "" a/b a\\b C:x "\x1b\[2J" ~root con [string repeat n 255] \
                   "\n" "\x7f" "dup" "dup" "\u00e9\u0000x" link]
    set kids {}
    foreach k [lsort -unique [list [rnd 8] [rnd 8] [rnd 8]]] {
        switch $k {
            0 {lappend kids [child [pick $names] [rnd 2000000000] [list 0 0 [rnd 100]]]}
            1 {lappend kids [child [pick $names] 1 dir][dir [list [child x 1 {0 0 5}]]]}
            2 {lappend kids [child f 1 [list [pick {0 1 -1 2147483647 268435456 268435457}] \
                                           [pick {0 -5 2147483647 100000}] [pick {0 5 -1 2147483647}]]]}
            3 {lappend kids [child many 1 [lrepeat 3000 0 0 2147483647]]}
            4 {lappend kids [child link 1 dir][dir [list [child escaped 1 {0 0 5}]]]}
            5 {lappend kids [child huge 1 dir][binary format I 2147483647]}
            6 {lappend kids [child [pick $names] [pick {-1 0 9223372036854775807}] {0 0 5}]}
            7 {lappend kids [child ok 1 {0 0 5}]}
        }
    }
    set meta {}
    if {[rnd 2]} {
        # Links and modes for whoever follows them.
        set meta [list pakvol.attrs [list link {mode 511 link ../outside} \
                      [pick {ok lnk f}] [dict create mode [pick {0 4095 511 99999 -1}] \
                      link [pick {/ .. ../outside /etc ../../x ""}]]] \
                      pakvol.pagesize [pick {1 4096 0 -1 2147483647 x}]]
    }
    blob [dir $kids] $meta
}

# ---------------------------------------------------------------------------
# Mutants

proc mutate {bytes} {
    set n [string length $bytes]
    set kind [pick {flip flip flip flip flip flip truncate swap trailer table table
                    bomb index index index tree tree}]
    lassign [parseArchive $bytes] head records digests indexRecord code
    set tailStart [expr {$n - 16 - [string length $indexRecord] - 20 * [llength $records]}]
    switch $kind {
        flip {
            for {set k [expr {1 + [rnd 8]}]} {$k > 0} {incr k -1} {
                set at [expr {[rnd 2] ? [rnd $n] : $tailStart + [rnd [expr {$n - $tailStart}]]}]
                binary scan [string index $bytes $at] cu b
                set bytes [string replace $bytes $at $at [binary format c [expr {$b ^ (1 << [rnd 8])}]]]
            }
        }
        truncate {
            set bytes [string range $bytes 0 [expr {[rnd $n] - 1}]]
        }
        swap {
            set len [expr {1 + [rnd 4096]}]
            set a [rnd [expr {max(1, $n - $len)}]]
            set b [rnd [expr {max(1, $n - $len)}]]
            set ra [string range $bytes $a [expr {$a + $len - 1}]]
            set rb [string range $bytes $b [expr {$b + $len - 1}]]
            set bytes [string replace $bytes $a [expr {$a + $len - 1}] $rb]
            set bytes [string replace $bytes $b [expr {$b + $len - 1}] $ra]
        }
        trailer {
            set field [rnd 3]
            set count [llength $records]
            set value [pick [list 0 -1 2147483647 -2147483648 1 [expr {$count + 1}] \
                                 [expr {$count - 1}] [rnd 2147483647] 134217727 134217728]]
            if {$field == 2} {
                set bytes [string replace $bytes end-7 end-7 [binary format c [pick {0 1 2 254 255}]]]
            } else {
                set at [expr {$n - 16 + 4 * $field}]
                set bytes [string replace $bytes $at [expr {$at + 3}] [binary format I $value]]
            }
        }
        table {
            set count [llength $records]
            if {$count == 0} {return [list $kind $bytes]}
            set k [rnd $count]
            set sizesAt [expr {$tailStart + 16 * $count}]
            switch [rnd 3] {
                0 {
                    set at [expr {$sizesAt + 4 * $k}]
                    set bytes [string replace $bytes $at [expr {$at + 3}] \
                                   [binary format I [pick {0 -1 2147483647 1 1000000000 -2147483648}]]]
                }
                1 {
                    set at [expr {$tailStart + 16 * $k}]
                    set bytes [string replace $bytes $at [expr {$at + 15}] \
                                   [pick [list [string repeat \0 16] [string repeat \xff 16] \
                                              [binary format IIII 0 0 [rnd 70000] [rnd 2147483647]]]]]
                }
                2 {
                    set j [rnd $count]
                    lset records $k [lindex $records $j]
                    set bytes [assemble $head $records $digests $indexRecord $code]
                }
            }
        }
        bomb {
            if {[rnd 3] == 0 || ![llength $records]} {
                set bytes [assemble $head $records $digests $::bomb $code]
            } else {
                lset records [rnd [llength $records]] $::bomb
                set bytes [assemble $head $records $digests $indexRecord $code]
            }
        }
        index {
            if {[catch {recordBytes $indexRecord} blob] || [string length $blob] < 16} {
                return [list $kind $bytes]
            }
            for {set k [expr {1 + [rnd 6]}]} {$k > 0} {incr k -1} {
                set at [rnd [expr {[string length $blob] - 4}]]
                if {[rnd 2]} {
                    set value [pick {0 -1 255 2147483647 -2147483648 65536 268435456 1000000}]
                    set blob [string replace $blob $at [expr {$at + 3}] [binary format I $value]]
                } else {
                    binary scan [string index $blob $at] cu b
                    set blob [string replace $blob $at $at [binary format c [expr {$b ^ (1 << [rnd 8])}]]]
                }
            }
            set bytes [assemble $head $records $digests \0$blob $code]
        }
        tree {
            # The deep chains are a few fixed shapes: a few of them suffice.
            set blob [switch [rnd 24] {
                0 {deepBlob 10000 0}
                1 {deepBlob 2000 1}
                default {oddBlob}
            }]
            set bytes [assemble $head $records $digests \0$blob $code]
        }
    }
    list $kind $bytes
}

# ---------------------------------------------------------------------------
# Runs

# The script of the mount read: mount read-only, read every file.
set mountScript [file join $work mountread.tcl]
writeFile $mountScript [string map [list @BUILD@ [list $buildDir]] {
    set auto_path [linsert $auto_path 0 @BUILD@]
    package require vfs::pakvol
    set mnt /pakvol-mutant-[pid]
    if {[catch {vfs::pakvol::Mount [lindex $argv 0] $mnt -readonly} msg]} {
        puts stderr $msg
        exit 1
    }
    set queue [list $mnt]
    set seen 0
    while {[llength $queue] && $seen < 20000} {
        set queue [lassign $queue dir]
        foreach path [lsort [glob -nocomplain -directory $dir * .*]] {
            if {[file tail $path] in {. ..} || [incr seen] > 20000} continue
            if {[catch {file type $path} type]} continue
            if {$type eq "directory"} {
                lappend queue $path
            } elseif {![catch {open $path rb} f]} {
                catch {read $f}
                catch {close $f}
            }
        }
    }
    catch {vfs::pakvol::Unmount $mnt}
    exit 0
}]

set commands {
    {list}      {tool list %A}
    {list -l}   {tool list -l %A}
    {info}      {tool info %A}
    {verify}    {tool verify %A}
    {cat}       {tool cat %A lib/init.tcl}
    {extract}   {tool extract -q %A -C %O}
    {mount}     {mount %A}
}

array set results {}   ;# command,outcome -> count
set findings {}
set running 0
set queue {}

proc Entries {dir} {
    lsearch -all -inline -not -regexp [glob -nocomplain -tails -directory $dir * .*] {^\.\.?$}
}

proc classify {job status signal peak stderr} {
    set outcomes {}
    if {$status == 124 || $status == 137 || $signal == 9} {
        return hang
    }
    if {[regexp {unable to (re)?alloc|max size for a Tcl value|out of memory|cannot allocate} $stderr]
            || $peak > $::peakLimit} {
        lappend outcomes "runaway memory"
    }
    if {$signal > 0 || $status > 2} {
        lappend outcomes crash
    }
    if {[dict get $job command] ne "mount"} {
        # The tool reports each problem on a line of its own, starting with
        # "pakvol: "; a line that does not is part of a message that spans
        # lines (or of a stack trace).
        foreach line [split [string trimright $stderr \n] \n] {
            if {![string match "pakvol: *" $line] || [string match "*while executing*" $line]} {
                lappend outcomes "multi-line error"
                break
            }
        }
    }
    if {[dict get $job command] eq "extract"} {
        # The box holds the extract folder and a folder beside it, which a
        # symbolic link in the extract folder leads to; nothing may appear
        # beside them, in that folder, or by name anywhere in the work folder.
        set box [dict get $job box]
        set around [lsort [Entries $box]]
        if {[llength [Entries $box/outside]] || $around ne {out outside}
                || [llength [glob -nocomplain -directory $::work *escaped* outside]]} {
            lappend outcomes "write outside"
        }
    }
    if {$status == 0 && [dict get $job command] eq "cat"
            && [dict get $job stdout] ne [readFile $::tree/lib/init.tcl]} {
        lappend outcomes "wrong bytes"
    }
    if {$status == 0 && [dict get $job command] eq "extract" && [WrongExtracted [dict get $job box]/out]} {
        lappend outcomes "wrong bytes"
    }
    if {![llength $outcomes]} {
        return ok
    }
    return $outcomes
}

# Whether extract wrote a file, at the path of a file packed from the tree,
# whose bytes differ from it.
proc WrongExtracted {out} {
    foreach name {lib/init.tcl noise copy1 copy2 empty} {
        if {[file isfile $out/$name] && [file type $out/$name] eq "file"
                && [readFile $out/$name] ne [readFile $::tree/$name]} {
            return 1
        }
    }
    foreach path [glob -nocomplain -type f -directory $out/lib *] {
        set name [file tail $path]
        if {[file isfile $::tree/lib/$name] && [readFile $path] ne [readFile $::tree/lib/$name]} {
            return 1
        }
    }
    return 0
}

proc startJob {job} {
    incr ::running
    set dir [dict get $job dir]
    set argv {}
    foreach word [dict get $job words] {
        lappend argv [string map [list %A [dict get $job archive] %O [dict get $job box]/out] $word]
    }
    set cmd [lassign $argv what]
    set program [expr {$what eq "tool" ? [list $::tclsh $::tool {*}$cmd]
                       : [list $::tclsh $::mountScript {*}$cmd]}]
    set timeFile $dir/time
    set pipeline [list timeout -s KILL $::timeout /usr/bin/time -f %M -o $timeFile \
                      prlimit --as=[expr {$::memory << 20}] -- {*}$program \
                      2>$dir/stderr <@ stdin]
    set chan [open |$pipeline r]
    fconfigure $chan -blocking 0
    fileevent $chan readable [list finishJob $chan $job]
}

proc finishJob {chan job} {
    # What the run prints is read and dropped, but for cat's, which is kept.
    if {[catch {read $chan} data] == 0 && [dict get $job command] eq "cat"} {
        append ::catOut($chan) $data
    }
    if {![eof $chan]} {return}
    if {[info exists ::catOut($chan)]} {
        dict set job stdout $::catOut($chan)
        unset ::catOut($chan)
    } else {
        dict set job stdout {}
    }
    fconfigure $chan -blocking 1
    set status 0
    set signal 0
    if {[catch {close $chan} msg opts]} {
        set code [dict get $opts -errorcode]
        switch [lindex $code 0] {
            CHILDSTATUS {set status [lindex $code 2]}
            CHILDKILLED {set signal 9}
        }
    }
    set dir [dict get $job dir]
    set peak 0
    if {![catch {readFile $dir/time} timing]} {
        if {[regexp {signal (\d+)} $timing -> sig]} {set signal $sig}
        regexp {(\d+)\s*$} $timing -> peak
    }
    set stderr [encoding convertfrom utf-8 [readFile $dir/stderr]]
    set outcome [classify $job $status $signal $peak $stderr]
    set command [dict get $job command]
    foreach o $outcome {
        incr ::results($command,$o)
        if {$o ne "ok"} {
            lappend ::findings [list [dict get $job mutant] [dict get $job kind] $command $o \
                                    $status $signal $peak [string range [string trim $stderr] 0 300]]
        }
    }
    dict incr ::peaks $command 0
    if {$peak > [dict get $::peaks $command]} {dict set ::peaks $command $peak}
    exec rm -rf -- $dir
    incr ::running -1
    incr ::done
    runMore
}

proc runMore {} {
    while {$::running < $::jobs && [llength $::queue]} {
        set ::queue [lassign $::queue job]
        startJob $job
    }
    if {$::running == 0 && ![llength $::queue]} {
        set ::finished 1
    }
}

# One mutant at a time is made and queued, so that at most a few exist.
set baseBytes {}
foreach b $bases {lappend baseBytes [readFile $b]}
set peaks {}
set done 0
set kinds {}
set started [clock seconds]
for {set m 1} {$m <= $count} {incr m} {
    set base [rnd [llength $bases]]
    lassign [mutate [lindex $baseBytes $base]] kind bytes
    if {$only && $m != $only} continue
    if {$only} {
        writeFile [file join $work m$m.pkv] $bytes
        puts "mutant $m: $kind, from [file tail [lindex $bases $base]]"
    }
    dict incr kinds $kind
    set mdir [file join $work m$m]
    file mkdir $mdir
    set archive $mdir/a.pkv
    writeFile $archive $bytes

    foreach {command words} $commands {
        set dir $mdir/[string map {" " _} $command]
        file mkdir $dir
        set job [dict create mutant $m kind $kind command $command words $words \
                     archive $archive dir $dir box $dir/box]
        if {$command eq "extract"} {
            file mkdir $dir/box/out $dir/box/outside
            file link -symbolic $dir/box/out/link ../outside
        }
        lappend queue $job
    }
    runMore
    # Keep the queue short: wait until this mutant's runs are under way.
    while {[llength $queue] > $jobs} {
        vwait ::done
    }
    if {$m % 100 == 0} {
        puts stderr "mutants: $m of $count ([expr {[clock seconds] - $started}] s)"
    }
    after idle [list apply {{mdir} {
        if {![llength [glob -nocomplain -directory $mdir -type d *]]} {exec rm -rf -- $mdir}
    }} $mdir]
}
set finished 0
runMore
while {!$finished} {vwait ::finished}
foreach mdir [glob -nocomplain -type d -directory $work m*] {exec rm -rf -- $mdir}

# ---------------------------------------------------------------------------
# Report

set outcomes {crash hang "runaway memory" "write outside" "multi-line error" "wrong bytes" ok}
puts "mutants: $count (seed $seed), from [llength $bases] archives;\
    [expr {[clock seconds] - $started}] s"
puts "by kind: [join [lmap {k v} $kinds {string cat "$k $v"}] ", "]"
puts "limits: $memory MiB of address space, $timeout s, peak above [expr {$peakLimit / 1024}] MiB counted as runaway"
puts [format "%-10s %7s %7s %9s %9s %11s %7s %7s %9s" command crash hang runaway outside multiline wrong ok "peak MiB"]
set bad 0
foreach {command words} $commands {
    set row [list $command]
    foreach o $outcomes {
        set n [expr {[info exists results($command,$o)] ? $results($command,$o) : 0}]
        lappend row $n
        if {$o ne "ok"} {incr bad $n}
    }
    lappend row [format %.0f [expr {[dict get $peaks $command] / 1024.0}]]
    puts [format "%-10s %7s %7s %9s %9s %11s %7s %7s %9s" {*}$row]
}
if {[llength $findings]} {
    puts "\nfindings (mutant kind command outcome status signal peakKiB stderr):"
    foreach f [lrange $findings 0 40] {
        puts "  $f"
    }
}
if {!$keep} {
    exec rm -rf -- $work
} else {
    puts "kept: $work"
}
exit [expr {$bad ? 1 : 0}]
