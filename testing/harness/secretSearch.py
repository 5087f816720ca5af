#!/usr/bin/env python3
"""Where a secret shows to the user that runs this: every file changed since a time that this user
may read, and every process's command line and environment that it may read. Run it as the user to
try (setpriv --reuid=nobody ...), outside the harness's hosts or inside one (cluster run --wait).

  secretSearch.py --since SECONDS [DIR...]    the files under each DIR ("/" when none is given);
                                              the secret comes on stdin, so that no command line
                                              holds it

Prints one place a line: a file's path, or "pid N cmdline" / "pid N environ"; then "searched N
files, M processes" on stderr."""

import os
import sys

# Other file systems' views of processes and devices, which hold nothing written to a file.
PRUNED = ("/proc", "/sys", "/dev")
CHUNK = 1 << 20


def holds(path, secret):
    """Whether the file holds the secret; None when it cannot be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        tail = b""
        while True:
            chunk = os.read(fd, CHUNK)
            if not chunk:
                return False
            if secret in tail + chunk:
                return True
            tail = chunk[-(len(secret) - 1):] if len(secret) > 1 else b""
    except OSError:
        return None
    finally:
        os.close(fd)


def files_since(since, root):
    for top, dirs, names in os.walk(root, onerror=lambda e: None):
        dirs[:] = [d for d in dirs if os.path.join(top, d) not in PRUNED]
        for name in names:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            # A regular file only: a pipe or a socket would wait for a writer.
            if (st.st_mode & 0o170000) == 0o100000 and max(st.st_mtime, st.st_ctime) >= since:
                yield path


def main(argv):
    if len(argv) < 2 or argv[0] != "--since":
        sys.stderr.write(__doc__)
        return 2
    since, roots = float(argv[1]), argv[2:] or ["/"]
    secret = sys.stdin.buffer.read().strip()
    if not secret:
        sys.stderr.write("no secret on stdin\n")
        return 2
    found, files, processes = [], 0, 0
    for root in roots:
        for path in files_since(since, root):
            files += 1
            if holds(path, secret):
                found.append(path)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        processes += 1
        for what in ("cmdline", "environ"):
            if holds("/proc/%s/%s" % (entry, what), secret):
                found.append("pid %s %s" % (entry, what))
    for place in found:
        print(place)
    sys.stderr.write("searched %d files, %d processes\n" % (files, processes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
