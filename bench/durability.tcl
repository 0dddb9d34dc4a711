# What writing safely costs: the rollback journal, the syncs of a commit and
# the tool's synced rename. The same work runs with two builds of this tree,
# in alternation, so that both see the same machine and the same disk:
#   before  built with -DPAKVOL_NO_DURABILITY=ON: no journal and no syncs,
#           the way archives were written before they were safe
#   after   the normal build
# The work:
#   pack    pakvol create of the peer benchmark's tree (bench/peers.tcl)
#   mount   a read-write mount of that archive that writes one 100 KB file
#           and unmounts: one write session, one commit
# Prints each figure (the median of the rounds; the mount is timed inside
# its process, from the mount to the end of the unmount) and the ratio
# after/before. The work folder must be on a real disk: on tmpfs a sync
# costs nothing.
#
# usage: tclsh bench/durability.tcl BEFORE_BUILD AFTER_BUILD ?fileCount? ?rounds?
if {[llength $argv] < 2} {
    puts stderr "usage: tclsh bench/durability.tcl BEFORE_BUILD AFTER_BUILD ?fileCount? ?rounds?"
    exit 2
}
lassign $argv before after wanted rounds
set builds [dict create before [file normalize $before] after [file normalize $after]]
if {$wanted eq ""} {set wanted 3000}
if {$rounds eq ""} {set rounds 5}
set here [file normalize [file dirname [info script]]]
source [file join $here benchlib.tcl]

set work [file join [file dirname $here] build-durability-[pid]]
file mkdir $work
set tree [file join $work tree]
puts stderr "durability: copying the tree into $work"
makeTree $tree {/usr/share/tcltk /usr/share/doc /usr/include} $wanted
set files [walk $tree]
set bytes 0
foreach f $files {incr bytes [file size $f]}

# The mount's process: prints the microseconds of mount, write, unmount.
set mountScript {
    lassign $argv build archive
    set auto_path [linsert $auto_path 0 $build]
    package require vfs::pakvol
    set data [string repeat "one file written through a mount " 3100]
    set t0 [clock microseconds]
    vfs::pakvol::Mount $archive /durability-mnt
    set f [open /durability-mnt/new.txt wb]
    puts -nonewline $f $data
    close $f
    vfs::pakvol::Unmount /durability-mnt
    puts [expr {[clock microseconds] - $t0}]
}
set scriptFile [file join $work mount.tcl]
set f [open $scriptFile w]
puts $f $mountScript
close $f

proc median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    set mid [expr {$n / 2}]
    if {$n % 2} {
        return [lindex $sorted $mid]
    }
    expr {([lindex $sorted $mid-1] + [lindex $sorted $mid]) / 2.0}
}

set cwd [pwd]
cd $work
for {set r 0} {$r < $rounds} {incr r} {
    # Alternate which build goes first, so that neither always finds the
    # caches warmer.
    set order [expr {$r % 2 ? {after before} : {before after}}]
    foreach name $order {
        set build [dict get $builds $name]
        set archive [file join $work $name.pkv]
        file delete $archive
        set t0 [clock microseconds]
        exec [info nameofexecutable] [file join $build pakvol] create -q $archive tree
        lappend pack($name) [expr {([clock microseconds] - $t0) / 1e6}]
        set copy [file join $work $name-copy.pkv]
        file copy -force $archive $copy
        # On the disk before the mount: its commit would otherwise sync the
        # copy's bytes too, which no mount of an archive at rest pays.
        exec sync
        lappend mount($name) [expr {[exec [info nameofexecutable] $scriptFile $build $copy] / 1e3}]
    }
}
cd $cwd

puts [format "tree: %d files, %.1f MiB; %d rounds, medians" [llength $files] [expr {$bytes / 1048576.0}] $rounds]
puts [format "%-28s %10s %10s %8s" work before after ratio]
foreach {label var unit} {"pack (pakvol create)" pack s "mount, write 1 file, unmount" mount ms} {
    set b [median [set ${var}(before)]]
    set a [median [set ${var}(after)]]
    puts [format "%-28s %8.3f %s %8.3f %s %8.2f" $label $b $unit $a $unit [expr {$a / $b}]]
}
puts "all rounds: pack before {$pack(before)} after {$pack(after)};\
    mount before {$mount(before)} after {$mount(after)}"
file delete -force $work
