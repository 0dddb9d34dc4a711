# placeholder: the mount driver vfs::pakvol is filled in by its own change.
package provide vfs::pakvol 1.3
