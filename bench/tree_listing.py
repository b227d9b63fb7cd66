#!/usr/bin/env python3
"""Every property of a tree that an update is to carry, one line a path,
sorted: type, permission bits, owner and group (numeric), modification time
to the nanosecond, device numbers, link target, SHA-256 of a file's
contents, and every extended attribute (name and value in hex), never
through a link.

  bench/tree_listing.py [--no-times] [--skip PATH ...] ROOT

--no-times leaves the times out (a tree copied by a tool that does not keep
a directory's time), --skip leaves a path and everything below it out.
"""
import hashlib
import os
import stat
import sys


def kind_of(mode):
    for test, name in ((stat.S_ISREG, "f"), (stat.S_ISDIR, "d"), (stat.S_ISLNK, "l"), (stat.S_ISFIFO, "p"),
                       (stat.S_ISCHR, "c"), (stat.S_ISBLK, "b"), (stat.S_ISSOCK, "s")):
        if test(mode):
            return name
    return "?"


def line_of(root, rel, times):
    full = os.path.join(root, rel) if rel else root
    st = os.lstat(full)
    k = kind_of(st.st_mode)
    parts = [rel or ".", k, "%04o" % stat.S_IMODE(st.st_mode), "%d:%d" % (st.st_uid, st.st_gid)]
    if times and k != "l":
        parts.append("%d" % st.st_mtime_ns)
    if k in "cb":
        parts.append("dev=%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
    if k == "l":
        parts.append("-> " + os.readlink(full))
    if k == "f":
        h = hashlib.sha256()
        with open(full, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        parts.append(h.hexdigest())
    try:
        names = sorted(os.listxattr(full, follow_symlinks=False))
    except OSError:
        names = []
    for name in names:
        try:
            value = os.getxattr(full, name, follow_symlinks=False).hex()
        except OSError as e:
            value = "(unreadable: %s)" % e.strerror
        parts.append("%s=%s" % (name, value))
    return " ".join(parts)


def main(argv):
    times = True
    skip = set()
    args = argv[1:]
    while args and args[0].startswith("--"):
        if args[0] == "--no-times":
            times = False
            args = args[1:]
        elif args[0] == "--skip" and len(args) > 1:
            skip.add(args[1].strip("/"))
            args = args[2:]
        else:
            sys.exit(__doc__)
    if len(args) != 1:
        sys.exit(__doc__)
    root = args[0]
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = "" if rel_dir == "." else rel_dir
        dirnames[:] = [d for d in dirnames if os.path.join(rel_dir, d) not in skip]
        if rel_dir == "":
            lines.append(line_of(root, "", times))
        for name in dirnames + filenames:
            rel = os.path.join(rel_dir, name)
            if rel not in skip:
                lines.append(line_of(root, rel, times))
    lines.sort()
    sys.stdout.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main(sys.argv)
