"""A pass-through file system over /dev/fuse whose server can be stopped.

The harness mounts a datastore through this server in a host when the datastore must be able to
hang there: stopping the server (SIGSTOP) blocks every operation of that host on the datastore,
on files opened before as well as new ones, as a storage array that stops answering does;
SIGCONT lets them finish. A lazy unmount cannot do that, since files already open keep working.

Every request is answered from the directory it serves, with no caching in the kernel: no entry
or attribute time-outs and direct I/O on every file, so nothing is served while the server is
stopped. flock() is passed through to the backing file, so a lock taken in one host is seen by
every other host of the datastore, mounted this way or not; record locks (fcntl) stay within the
host. A close() does not wait on the server, so a process ends even while its datastore hangs,
and its flock() locks go a moment later, when the server has the release.

Started by the harness as: hangfs.py SOURCE FD, FD an open /dev/fuse already mounted.
Standard library only.
"""

import errno
import fcntl
import os
import stat
import struct
import sys
import threading
import time

LOOKUP, FORGET, GETATTR, SETATTR, READLINK, SYMLINK = 1, 2, 3, 4, 5, 6
MKNOD, MKDIR, UNLINK, RMDIR, RENAME, LINK, OPEN, READ, WRITE = 8, 9, 10, 11, 12, 13, 14, 15, 16
STATFS, RELEASE, FSYNC, FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR = 17, 18, 20, 25, 26, 27, 28, 29
FSYNCDIR, GETLK, SETLK, SETLKW, ACCESS, CREATE, INTERRUPT, DESTROY = 30, 31, 32, 33, 34, 35, 36, 38
BATCH_FORGET, RENAME2 = 42, 45

FUSE_MINOR = 31
FUSE_BIG_WRITES = 1 << 5
FUSE_FLOCK_LOCKS = 1 << 10
FOPEN_DIRECT_IO = 1 << 0
FUSE_LK_FLOCK = 1 << 0
FUSE_GETATTR_FH = 1 << 0
MAX_WRITE = 128 * 1024
READ_BUFFER = MAX_WRITE + 64 * 1024

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ENTRY_HEAD = struct.Struct("<QQQQII")
ATTR_HEAD = struct.Struct("<QII")
OPEN_OUT = struct.Struct("<QII")
INIT_OUT = struct.Struct("<IIIIHHIIHHII24x")
STATFS_OUT = struct.Struct("<QQQQQIIII24x")
WRITE_OUT = struct.Struct("<II")
LK_OUT = struct.Struct("<QQII")
DIRENT = struct.Struct("<QQII")

# Bits of a SETATTR request.
FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE = 1, 2, 4, 8
FATTR_ATIME, FATTR_MTIME, FATTR_FH, FATTR_ATIME_NOW, FATTR_MTIME_NOW = 16, 32, 64, 128, 256
# Flags a request may carry that the backing open honours; creation and truncation come as
# their own requests.
OPEN_KEPT = os.O_ACCMODE | os.O_APPEND | os.O_SYNC | os.O_DSYNC | os.O_NONBLOCK


class Reply(Exception):
    def __init__(self, code):
        self.code = code


def name_of(data):
    return data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def two_names(data):
    parts = data.split(b"\0")
    return (parts[0].decode("utf-8", "surrogateescape"),
            parts[1].decode("utf-8", "surrogateescape"))


def attr_bytes(st):
    return ATTR.pack(st.st_ino, st.st_size, st.st_blocks, int(st.st_atime), int(st.st_mtime),
                     int(st.st_ctime), st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9,
                     st.st_ctime_ns % 10**9, st.st_mode, st.st_nlink, st.st_uid, st.st_gid,
                     st.st_rdev, st.st_blksize, 0)


class Server:
    def __init__(self, source, fd):
        self.source = os.path.realpath(source)
        self.fd = fd
        self.write_lock = threading.Lock()
        self.nodes = {1: ""}  # node id -> path below the source
        self.ids = {"": 1}
        self.next_id = 2
        self.handles = {}  # handle -> backing descriptor
        self.next_handle = 1
        self.table_lock = threading.Lock()

    # ------------------------------------------------------------ nodes

    def path(self, node, name=None):
        with self.table_lock:
            rel = self.nodes.get(node)
        if rel is None:
            raise Reply(errno.ESTALE)
        if name is not None:
            if not name or name in (".", "..") or "/" in name:
                raise Reply(errno.EINVAL)
            rel = rel + "/" + name if rel else name
        return rel

    def real(self, rel):
        return os.path.join(self.source, rel) if rel else self.source

    def node_for(self, rel):
        with self.table_lock:
            node = self.ids.get(rel)
            if node is None:
                node = self.next_id
                self.next_id += 1
                self.ids[rel] = node
                self.nodes[node] = rel
            return node

    def forget_path(self, rel):
        with self.table_lock:
            node = self.ids.pop(rel, None)
            if node is not None:
                self.nodes.pop(node, None)

    def moved(self, old, new):
        with self.table_lock:
            gone = self.ids.pop(new, None)
            if gone is not None:
                self.nodes.pop(gone, None)
            for rel in [r for r in self.ids if r == old or r.startswith(old + "/")]:
                node = self.ids.pop(rel)
                moved = new + rel[len(old):]
                self.ids[moved] = node
                self.nodes[node] = moved

    def entry(self, rel):
        st = os.lstat(self.real(rel))
        return ENTRY_HEAD.pack(self.node_for(rel), 0, 0, 0, 0, 0) + attr_bytes(st)

    def attr_out(self, st):
        return ATTR_HEAD.pack(0, 0, 0) + attr_bytes(st)

    def handle(self, fh):
        with self.table_lock:
            fd = self.handles.get(fh)
        if fd is None:
            raise Reply(errno.EBADF)
        return fd

    def new_handle(self, fd):
        with self.table_lock:
            fh = self.next_handle
            self.next_handle += 1
            self.handles[fh] = fd
        return fh

    # ------------------------------------------------------------ requests

    def serve(self):
        while True:
            try:
                request = os.read(self.fd, READ_BUFFER)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                if e.errno == errno.ENODEV:  # unmounted
                    return
                raise
            if len(request) < IN_HEADER.size:
                continue
            length, opcode, unique, node, uid, gid, pid, extlen, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:length]
            if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
                continue
            if opcode == SETLKW:
                threading.Thread(target=self.answer, args=(unique, opcode, node, body),
                                 daemon=True).start()
                continue
            self.answer(unique, opcode, node, body)
            if opcode == DESTROY:
                return

    def answer(self, unique, opcode, node, body):
        try:
            out = self.dispatch(opcode, node, body)
            code = 0
        except Reply as r:
            out, code = b"", r.code
        except OSError as e:
            out, code = b"", e.errno or errno.EIO
        except (struct.error, IndexError, UnicodeError):
            out, code = b"", errno.EINVAL
        data = OUT_HEADER.pack(OUT_HEADER.size + len(out), -code, unique) + out
        with self.write_lock:
            try:
                os.write(self.fd, data)
            except OSError as e:
                if e.errno not in (errno.ENOENT, errno.ENODEV):  # interrupted, or unmounted
                    raise

    def dispatch(self, op, node, body):
        if op == INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            if major != 7:
                raise Reply(errno.EPROTO)
            wanted = flags & (FUSE_BIG_WRITES | FUSE_FLOCK_LOCKS)
            return INIT_OUT.pack(7, min(minor, FUSE_MINOR), readahead, wanted, 16, 12, MAX_WRITE,
                                 1, 0, 0, 0, 0)
        if op == DESTROY:
            return b""
        if op == LOOKUP:
            return self.entry(self.path(node, name_of(body)))
        if op == GETATTR:
            flags, _, fh = struct.unpack_from("<IIQ", body)
            if flags & FUSE_GETATTR_FH:
                return self.attr_out(os.fstat(self.handle(fh)))
            return self.attr_out(os.lstat(self.real(self.path(node))))
        if op == SETATTR:
            return self.setattr(node, body)
        if op == READLINK:
            return os.readlink(self.real(self.path(node))).encode("utf-8", "surrogateescape")
        if op == SYMLINK:
            name, target = two_names(body)
            rel = self.path(node, name)
            os.symlink(target, self.real(rel))
            return self.entry(rel)
        if op == MKNOD:
            mode, rdev, umask, _ = struct.unpack_from("<IIII", body)
            rel = self.path(node, name_of(body[16:]))
            os.mknod(self.real(rel), mode & ~umask, rdev)
            return self.entry(rel)
        if op == MKDIR:
            mode, umask = struct.unpack_from("<II", body)
            rel = self.path(node, name_of(body[8:]))
            os.mkdir(self.real(rel), mode & ~umask & 0o7777)
            return self.entry(rel)
        if op in (UNLINK, RMDIR):
            rel = self.path(node, name_of(body))
            (os.unlink if op == UNLINK else os.rmdir)(self.real(rel))
            self.forget_path(rel)
            return b""
        if op in (RENAME, RENAME2):
            newdir = struct.unpack_from("<Q", body)[0]
            skip = 8
            if op == RENAME2:
                if struct.unpack_from("<I", body, 8)[0] != 0:
                    raise Reply(errno.EINVAL)  # no exchange or no-replace through here
                skip = 16
            old_name, new_name = two_names(body[skip:])
            old, new = self.path(node, old_name), self.path(newdir, new_name)
            os.rename(self.real(old), self.real(new))
            self.moved(old, new)
            return b""
        if op == LINK:
            old = self.path(struct.unpack_from("<Q", body)[0])
            rel = self.path(node, name_of(body[8:]))
            os.link(self.real(old), self.real(rel))
            return self.entry(rel)
        if op == OPEN:
            flags = struct.unpack_from("<I", body)[0]
            fd = os.open(self.real(self.path(node)), (flags & OPEN_KEPT) | os.O_CLOEXEC)
            return OPEN_OUT.pack(self.new_handle(fd), FOPEN_DIRECT_IO, 0)
        if op == CREATE:
            flags, mode, umask, _ = struct.unpack_from("<IIII", body)
            rel = self.path(node, name_of(body[16:]))
            fd = os.open(self.real(rel), (flags & (OPEN_KEPT | os.O_EXCL | os.O_TRUNC)) |
                         os.O_CREAT | os.O_CLOEXEC, mode & ~umask & 0o7777)
            try:
                entry = self.entry(rel)
            except OSError:
                os.close(fd)
                raise
            return entry + OPEN_OUT.pack(self.new_handle(fd), FOPEN_DIRECT_IO, 0)
        if op == READ:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return os.pread(self.handle(fh), size, offset)
        if op == WRITE:
            fh, offset, size = struct.unpack_from("<QQI", body)
            data = body[40:40 + size]
            return WRITE_OUT.pack(os.pwrite(self.handle(fh), data, offset), 0)
        if op == STATFS:
            s = os.statvfs(self.source)
            return STATFS_OUT.pack(s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree,
                                   s.f_bsize, s.f_namemax, s.f_frsize, 0)
        if op in (RELEASE, RELEASEDIR):
            fh = struct.unpack_from("<Q", body)[0]
            with self.table_lock:
                fd = self.handles.pop(fh, None)
            if fd is not None:
                os.close(fd)  # also lets go of any flock() taken through it
            return b""
        if op in (FSYNC, FSYNCDIR):
            fh, flags = struct.unpack_from("<QI", body)
            fd = self.handle(fh)
            (os.fdatasync if flags & 1 else os.fsync)(fd)
            return b""
        if op == FLUSH:
            # Unanswered, the kernel stops asking: otherwise every close() of a descriptor, a
            # forked child's exit included, waits on the server, and a process that forked while
            # holding a file of a hung datastore could never exit. Writes are direct, so there is
            # nothing to flush; flock() locks go with the release.
            raise Reply(errno.ENOSYS)
        if op == OPENDIR:
            fd = os.open(self.real(self.path(node)), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            return OPEN_OUT.pack(self.new_handle(fd), 0, 0)
        if op == READDIR:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return self.readdir(node, self.handle(fh), offset, size)
        if op == ACCESS:
            mask = struct.unpack_from("<I", body)[0]
            if not os.access(self.real(self.path(node)), mask):
                raise Reply(errno.EACCES)
            return b""
        if op in (SETLK, SETLKW):
            return self.flock(op, body)
        raise Reply(errno.ENOSYS)

    def setattr(self, node, body):
        (valid, _, fh, size, _, atime, mtime, _, atimens, mtimens, _, mode, _, uid, gid,
         _) = struct.unpack_from("<IIQQQQQQIIIIIIII", body)
        fd = self.handle(fh) if valid & FATTR_FH else None
        target = fd if fd is not None else self.real(self.path(node))
        if valid & FATTR_MODE:
            os.chmod(target, stat.S_IMODE(mode))
        if valid & (FATTR_UID | FATTR_GID):
            os.chown(target, uid if valid & FATTR_UID else -1, gid if valid & FATTR_GID else -1)
        if valid & FATTR_SIZE:
            os.truncate(target, size)
        if valid & (FATTR_ATIME | FATTR_MTIME):
            st = os.stat(target)
            now = time.time_ns()
            a = (now if valid & FATTR_ATIME_NOW else atime * 10**9 + atimens) \
                if valid & FATTR_ATIME else st.st_atime_ns
            m = (now if valid & FATTR_MTIME_NOW else mtime * 10**9 + mtimens) \
                if valid & FATTR_MTIME else st.st_mtime_ns
            os.utime(target, ns=(a, m))
        st = os.fstat(fd) if fd is not None else os.lstat(self.real(self.path(node)))
        return self.attr_out(st)

    def readdir(self, node, fd, offset, size):
        # The offset is an index into the listing; a listing that changes between calls can
        # skip or repeat a name, as many file systems do.
        names = [".", ".."] + sorted(os.listdir(fd))
        out = b""
        for i in range(offset, len(names)):
            raw = names[i].encode("utf-8", "surrogateescape")
            try:
                mode = os.stat(names[i], dir_fd=fd, follow_symlinks=False).st_mode \
                    if i >= 2 else stat.S_IFDIR
            except OSError:
                continue
            rec = DIRENT.pack(0xFFFFFFFF, i + 1, len(raw), stat.S_IFMT(mode) >> 12) + raw
            rec += b"\0" * (-len(rec) % 8)
            if len(out) + len(rec) > size:
                break
            out += rec
        return out

    def flock(self, op, body):
        fh, _, _, _, kind, _, flags = struct.unpack_from("<QQQQIII", body)
        if not flags & FUSE_LK_FLOCK:
            raise Reply(errno.ENOSYS)  # record locks stay local: none are asked for
        how = {0: fcntl.LOCK_SH, 1: fcntl.LOCK_EX, 2: fcntl.LOCK_UN}.get(kind)
        if how is None:
            raise Reply(errno.EINVAL)
        if op == SETLK and how != fcntl.LOCK_UN:
            how |= fcntl.LOCK_NB
        try:
            fcntl.flock(self.handle(fh), how)
        except BlockingIOError:
            raise Reply(errno.EAGAIN)
        return b""


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: hangfs.py SOURCE FD\n")
        return 2
    Server(argv[1], int(argv[2])).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
