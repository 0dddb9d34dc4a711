// Command sequences over one pages object and one index. Each input byte
// pair is an operation and its argument; page data and index chunk lists
// are drawn from the bytes that follow. The pages object runs every
// subcommand (add, get, aside, commit, configure, hash, pageinfo, info,
// rollback, index, cachesize, the head and tail reads, close and reopen)
// and calls that must fail (wrong arguments, a handle used after close, a
// read-only handle's add, the archive moved away under its writer) and
// more pages than the tables first hold;
// the index runs set, unset, get, walk, paths, extent and export (with and
// without -digest) and import again.
// Asserted, against a model of what was stored: every page reads back as
// added; a commit reopens read-only with the committed pages and index; a
// rollback puts back the last commit; pageinfo's md5 digest is the data's;
// info's length counts the archive's own pages; every set and unset of the
// index succeeds exactly when the model says it should, and the index's
// paths, walk, extent and entries are the model's, also after an export
// and import, where -digest makes `checked` 1.
#include "fuzz_support.h"

// Plays each input as a short program against a pages object and an index, and keeps beside them a
// plain Tcl model of what they should hold. fuzzOne decodes the bytes and updates the model after
// each call, while checkPages, checkIndex and checkCommitted compare the two. The pages handle
// lives in ::h, because rollback, close and some misuse cases replace it through openArchive, and
// so the loop reads ::h afresh for each operation. Local `model` and `index` hold the writer's
// present state, and ::committed and ::committedIndex what a new reader must find in the file.
static const char kScript[] = R"TCL(
proc fuzzDecompress {payload} {return [string range $payload 1 end]}
proc fuzzCompress {data} {return x$data}
proc openArchive {mode} {
    set ::h [::pakvol::pages $mode -compression $::method -cachesize 2 \
        -compresscommand fuzzCompress -decompresscommand fuzzDecompress $::file]
}
# Reads every page of the model through handle h.
proc checkPages {h model where} {
    dict for {n d} $model {
        if {[catch {$h get $n} got] || $got ne $d} {fuzzFail "$where: page $n reads otherwise"}
    }
}
# The model without the aside's pages (numbers with bit 28).
proc ownModel {model} {
    return [dict filter $model script {k d} {expr {$k < 268435456}}]
}
proc ownPages {model} {
    return [dict size [ownModel $model]]
}
proc checkCommitted {} {
    set r [::pakvol::pages -readonly -decompresscommand fuzzDecompress $::file]
    if {[$r length] != [ownPages $::committed]} {fuzzFail "committed length differs"}
    checkPages $r $::committed "committed"
    if {[$r index] ne $::committedIndex} {fuzzFail "committed index differs"}
    $r delete
    fuzzReached
}
# The index model: path -> {d mtime} or {f mtime size chunks}.
proc parentOf {p} {
    set i [string last / $p]
    return [expr {$i < 0 ? "" : [string range $p 0 [expr {$i - 1}]]}]
}
proc modelSet {p entry} {
    set parent [parentOf $p]
    if {$parent ne "" && (![dict exists $::tree $parent] || [lindex [dict get $::tree $parent] 0] ne "d")} {
        return 0
    }
    if {[dict exists $::tree $p] && [lindex [dict get $::tree $p] 0] ne [lindex $entry 0]} {return 0}
    if {[lindex $entry 0] eq "d"} {
        foreach k [dict keys $::tree $p/*] {dict unset ::tree $k}
    }
    dict set ::tree $p $entry
    return 1
}
proc modelUnset {p} {
    if {![dict exists $::tree $p] || [llength [dict keys $::tree $p/*]]} {return 0}
    dict unset ::tree $p
    return 1
}
proc checkIndex {x} {
    set want {}
    dict for {p e} $::tree {
        lappend want [expr {[lindex $e 0] eq "d" ? "$p/" : $p}]
        set got [$x get $p]
        set exp [expr {[lindex $e 0] eq "d" ? [lrange $e 1 1] : [lrange $e 1 end]}]
        if {$got ne $exp} {fuzzFail "index entry $p is {$got}, not {$exp}"}
    }
    set lines [split [string trimright [$x paths] \n] \n]
    if {[lsort $lines] ne [lsort $want]} {fuzzFail "index paths differ"}
    if {[llength [$x walk]] != 6 * [dict size $::tree]} {fuzzFail "walk length differs"}
    if {[dict get [$x extent] entries] != [dict size $::tree]} {fuzzFail "extent entries differ"}
}
proc take {n} {
    set s [string range $::data $::pos [expr {$::pos + $n - 1}]]
    incr ::pos $n
    return $s
}
# Each script must fail, and fail without touching what is stored.
proc mustFail {where args} {
    foreach script $args {
        if {![catch {uplevel 1 $script}]} {fuzzFail "$where: {$script} did not fail"}
    }
}
# Calls that go wrong (op 240 and up): wrong arguments, failed creations (a
# second writer of the archive among them), a handle used after close, a
# read-only second handle, the archive moved under its writer, and many
# pages at once.
# Returns the model, which a close or a move commits (a deleted file takes
# its pages with it).
proc misuse {h arg model index} {
    switch [expr {$arg % 6}] {
        0 {
            mustFail arguments {$h} {$h nosuch} {$h add} {$h get x} {$h hash sha1} \
                {$h configure -nosuch} {$h configure -verify 1 -maxpagesize} {$h configure -verify 1 -nosuch 2} \
                {$h configure -maxpagesize 0} {$h cachesize x} {$h pageinfo x} {$h a} {$h c}
            # Prefixes keep naming the first subcommands ("in" index, not info).
            if {[$h in] ne [$h index]} {fuzzFail "\"in\" is not index"}
            if {[$h fi] != [$h filesize]} {fuzzFail "\"fi\" is not filesize"}
            if {[llength [$h configure]] != 4} {fuzzFail "configure lists other than two settings"}
            if {[$h cachesize -1] != 0} {fuzzFail "a negative cache size is not 0"}
            # Pages no one added, the aside's included.
            foreach k {268435956 268435456 2147483647 -2147483648 1000} {
                if {![dict exists $model $k]} {mustFail "page $k" {$h get $k} {$h pageinfo $k}}
            }
            checkPages $h $model "after wrong arguments"
            return $model
        }
        1 {
            mustFail create {::pakvol::pages} {::pakvol::pages -compression bogus $::file} \
                {::pakvol::pages -cachesize -1 $::file} {::pakvol::pages -bytecache -1 $::file} \
                {::pakvol::pages -hash sha1 $::file} {::pakvol::pages -maxpagesize 0 $::file} \
                {::pakvol::md5} {::pakvol::md5 a b} {::pakvol::readerchannel} \
                {::pakvol::readerchannel $h {1 2}} {::pakvol::readerchannel nosuch {}} \
                {::pakvol::readerchannel $h {0 0 1} extra} {::pakvol::readerchannel $h {0 x 1}} \
                {::pakvol::pages -compresscommand "a \{" $::fuzzDir/badlist} \
                {::pakvol::pages -c 1 $::fuzzDir/badlist} {::pakvol::pages -readwrite $::file}
            checkPages $h $model "after failed creations"
            return $model
        }
        2 {
            # A second, read-only handle reads the committed pages and refuses to add.
            set r [::pakvol::pages -readonly -hash crc32 -bytecache [expr {$arg * 8}] \
                -decompresscommand fuzzDecompress $::file]
            checkPages $r $::committed "read-only"
            mustFail read-only {$r add x} {$r get [$r length]} {$r pageinfo -1}
            # The same archive ended where the first handle says it ends
            # ("-e" is -endoffset, the first of the options it begins).
            set end [dict get [$r info] endoffset]
            $r delete
            set r [::pakvol::pages -readonly -e $end -decompresscommand fuzzDecompress $::file]
            checkPages $r $::committed "read-only to its end"
            $r delete
            # Without a decompression command only the count is sure.
            if {![catch {::pakvol::pages -readonly $::file} r]} {
                if {[$r length] != [dict size $::committed]} {fuzzFail "read-only length differs"}
                $r delete
            }
            return $model
        }
        5 {
            # More pages than the tables first hold.
            for {set i 0} {$i < 260} {incr i} {
                set d "$arg.$i"
                set k [$h add $d]
                if {[dict exists $model $k] && [dict get $model $k] ne $d} {fuzzFail "add gave page $k of other data"}
                dict set model $k $d
            }
            checkPages $h $model "after many pages"
            return $model
        }
        default {
            # Closed by a close (3) or by a commit after the file is moved
            # away (4), once a page is added: the pages so far are committed
            # either way, in the moved file. The aside is let go first: a
            # closed handle adds to its aside.
            $h aside ""
            set model [ownModel $model]
            set moved [expr {$arg % 6 == 4}]
            if {$moved} {
                # A new page makes the commit write, which must then fail
                # (the same data again is stored once, and writes nothing).
                set before [$h length]
                dict set model [$h add moved] moved
                # Odd multiples of 6 delete the file instead: its pages go.
                set deleted [expr {$arg / 6 % 2}]
                if {$deleted} {
                    file delete $::file
                } else {
                    file rename -force $::file $::file.moved
                }
                if {[$h length] > $before} {
                    mustFail moved {$h commit} {$h close}
                } else {
                    catch {$h commit}
                    catch {$h close}
                }
            } else {
                # (A failed close leaves the handle open, so only this one;
                # the cache would still give the pages it holds.)
                $h cachesize 0
                $h close
                mustFail closed {$h add x} {$h get 0}
                catch {$h pageinfo 0}
            }
            $h delete
            if {$moved && $deleted} {
                set model {}
                set index ""
            } elseif {$moved} {
                file rename -force $::file.moved $::file
            }
            set ::committed [ownModel $model]
            set ::committedIndex $index
            openArchive -readwrite
            checkCommitted
            return $::committed
        }
    }
}
proc fuzzOne {data} {
    if {$data eq ""} return
    set ::data $data
    set ::pos 1
    set ::file $::fuzzDir/commands
    file delete -force $::file $::file-journal $::fuzzDir/aside $::fuzzDir/aside-journal
    binary scan [string index $data 0] cu m
    set ::method [lindex {none zlib custom zstd} [expr {$m & 3}]]
    # Bit 2: the crc32 hash goes through a script command, which gives no
    # number for the data "bad".
    if {$m & 4} {
        proc ::pakvol::getCRC32 {data} {
            if {$data eq "bad"} {return "no number"}
            return [zlib crc32 $data]
        }
    } else {
        catch {rename ::pakvol::getCRC32 {}}
    }
    openArchive -readwrite
    set model {}
    set ::committed {}
    set index ""
    set ::committedIndex ""
    set ::tree {}
    set aside 0
    set x [::pakvol::fsindex]
    set names {a b c}
    set n [string length $data]
    for {set ops 0} {$::pos + 1 < $n && $ops < 64} {incr ops} {
        binary scan [take 2] cucu op arg
        set h $::h
        if {$op >= 240} {
            set model [misuse $h $arg $model $index]
            if {$arg % 6 == 3 || $arg % 6 == 4} {
                set aside 0
                set index $::committedIndex
            }
            continue
        }
        switch [expr {$op % 20}] {
            0 - 1 {
                set d [take [expr {$arg % 48}]]
                if {[catch {$h add $d} k]} {fuzzFail "add failed: $k"}
                if {[dict exists $model $k] && [dict get $model $k] ne $d} {fuzzFail "add gave page $k of other data"}
                dict set model $k $d
            }
            2 {
                set keys [dict keys $model]
                if {[llength $keys]} {
                    set k [lindex $keys [expr {$arg % [llength $keys]}]]
                    if {[$h get $k] ne [dict get $model $k]} {fuzzFail "get $k differs"}
                }
                catch {$h get [expr {$arg - 128}]}
            }
            3 {
                $h commit
                set ::committed [ownModel $model]
                set ::committedIndex $index
                checkCommitted
            }
            4 {
                set aside [expr {$arg & 1}]
                if {$aside} {
                    file delete -force $::fuzzDir/aside $::fuzzDir/aside-journal
                    $h aside $::fuzzDir/aside
                } else {
                    $h aside ""
                }
                foreach k [dict keys $model] { if {$k >= 268435456} {dict unset model $k} }
            }
            5 {
                $h configure -verify [expr {$arg & 1}] -maxpagesize [expr {1 + $arg * 4}]
                if {[$h configure -verify] != ($arg & 1)} {fuzzFail "configure -verify not kept"}
                $h configure -maxpagesize 67108864
            }
            6 { $h hash [lindex {md5 crc32} [expr {$arg & 1}]] }
            7 {
                dict for {k d} $model {
                    set pi [$h pageinfo $k]
                    if {[dict get $pi digestkind] eq "md5" && [dict get $pi digest] ne [::pakvol::md5 $d]} {
                        fuzzFail "pageinfo digest of page $k differs"
                    }
                    if {($d eq "") != ([dict get $pi size] == 0)} {fuzzFail "pageinfo size of page $k"}
                }
                catch {$h pageinfo [expr {$arg * 1000}]}
            }
            8 {
                set info [$h info]
                if {[dict get $info length] != [ownPages $model]} {fuzzFail "info length differs"}
                if {[dict get $info length] != [$h length]} {fuzzFail "info and length differ"}
            }
            9 {
                $h rollback
                $h delete
                set model $::committed
                set index $::committedIndex
                set aside 0
                openArchive -readwrite
                checkPages $::h $model "after rollback"
                if {[$::h index] ne $index} {fuzzFail "index after rollback differs"}
            }
            10 {
                # With an aside attached the blob is the aside's.
                set blob [take [expr {$arg % 16}]]
                $h index $blob
                if {[$h index] ne $blob} {fuzzFail "index blob differs"}
                if {!$aside} {set index $blob}
            }
            11 { $h cachesize [expr {$arg % 4}] }
            12 {
                foreach sub {gethead gettail getheadmd5 gettailmd5 filesize dataoffset length} {$h $sub}
            }
            13 {
                $h close
                $h delete
                set ::committed [ownModel $model]
                set model $::committed
                set ::committedIndex $index
                checkCommitted
                set aside 0
                openArchive -readwrite
            }
            14 - 15 {
                set p [lindex $names [expr {$arg % 3}]]
                if {$arg & 4} {append p /[lindex $names [expr {($arg >> 3) % 3}]]}
                if {$arg & 32} {append p /[lindex $names [expr {($arg >> 6) % 3}]]}
                if {$op & 1} {
                    set chunks {}
                    binary scan [take 3] cucucu a b c
                    if {[info exists c]} {set chunks [list $a $b $c [expr {$a + 1}] 0 $b]}
                    set sum 0
                    foreach {- - s} $chunks {incr sum $s}
                    set expect [modelSet $p [list f $arg $sum $chunks]]
                    set ok [expr {![catch {$x set $p $arg $chunks}]}]
                } else {
                    set expect [modelSet $p [list d $arg]]
                    set ok [expr {![catch {$x set $p $arg}]}]
                }
                if {$ok != $expect} {fuzzFail "index set $p: $ok, the model $expect"}
            }
            16 {
                set p [lindex [dict keys $::tree] [expr {$arg % ([dict size $::tree] + 1)}]]
                set expect [modelUnset $p]
                set ok [expr {![catch {$x unset $p}]}]
                if {$ok != $expect} {fuzzFail "index unset {$p}: $ok, the model $expect"}
            }
            17 { checkIndex $x }
            18 {
                set e [expr {$arg & 1 ? [$x export -digest] : [$x export]}]
                set y [::pakvol::fsindex $e]
                if {[$y checked] != ($arg & 1)} {fuzzFail "checked is not [expr {$arg & 1}]"}
                checkIndex $y
                if {[$y walk] ne [$x walk]} {fuzzFail "walk differs after import"}
                $y delete
                fuzzReached
            }
            19 { $x paths -escaped -match [lindex $names [expr {$arg % 3}]]* }
        }
    }
    checkIndex $x
    $x delete
    $::h delete
}
)TCL";

// The entry point libFuzzer calls for each input; C linkage keeps the name it links against, and 0
// is the normal return value. The string "fuzzOne" must match the proc defined in kScript, so
// rename both together. The size may be 0, in which case fuzzOne returns before it touches the
// archive. An input of one byte still opens the archive with the chosen method, checks the empty
// index against the empty model and deletes both objects, without running an operation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
