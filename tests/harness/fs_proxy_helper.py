"""A helper for the proxy file-system driver, for tests: serves one export over the helper protocol on a listening
AF_UNIX socket, one request at a time, in a thread of the test."""

import errno
import os
import socket
import struct
import threading

from .waiting import stop_serving

ERROR = 1
FD_ANNOUNCE = 0x7FFFFFFF


class ProxyHelper:
    def __init__(self, export, path):
        self.export = str(export)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(1)
        self.requests = []
        self.connection = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        stop_serving([self.listener, self.connection], [self.thread])

    def _host(self, path):
        # The driver's paths begin at "/" of the export; they never hold "..", which the server resolves.
        return os.path.join(self.export, path.rstrip("\0").lstrip("/"))

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connection = connection
        with connection:
            while True:
                header = self._read(connection, 8)
                if not header:
                    return
                kind, size = struct.unpack("<II", header)
                payload = self._read(connection, size)
                self.requests.append(kind)
                self._answer(connection, kind, payload)

    @staticmethod
    def _read(connection, size):
        data = b""
        while len(data) < size:
            chunk = connection.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    class _Fields:
        def __init__(self, payload):
            self.payload, self.at = payload, 0

        def take(self, fmt):
            value = struct.unpack_from("<" + fmt, self.payload, self.at)[0]
            self.at += struct.calcsize(fmt)
            return value

        def string(self):
            length = self.take("H")
            text = self.payload[self.at:self.at + length]
            self.at += length
            return text

    def _answer(self, connection, kind, payload):
        f = self._Fields(payload)
        try:
            result = self._do(kind, f)
        except OSError as e:
            result = -e.errno
        if kind in (2, 3):
            if isinstance(result, int) and result < 0:
                connection.sendall(struct.pack("<i", result))
            else:
                socket.send_fds(connection, [struct.pack("<I", FD_ANNOUNCE)], [result])
                os.close(result)
            return
        if isinstance(result, int):
            if result < 0 and kind in (8, 9, 10, 21) or (result < 0 and kind in (17, 18) and f.size):
                connection.sendall(struct.pack("<IIi", ERROR, 4, result))
            else:
                connection.sendall(struct.pack("<IIi", 0, 4, result))
        else:
            connection.sendall(struct.pack("<II", 0, len(result)) + result)

    def _do(self, kind, f):
        if kind == 2:  # open
            path, flags = f.string().decode(), f.take("i")
            return os.open(self._host(path), flags | os.O_NOFOLLOW)
        if kind == 3:  # create
            path, flags, mode, uid, gid = f.string().decode(), f.take("i"), f.take("i"), f.take("i"), f.take("i")
            return os.open(self._host(path), flags | os.O_CREAT | os.O_NOFOLLOW, mode & 0o7777)
        if kind == 4:  # mknod
            f.take("i"), f.take("i")
            path, mode, rdev = f.string().decode(), f.take("i"), f.take("Q")
            os.mknod(self._host(path), mode, rdev)
            return 0
        if kind == 5:  # mkdir
            f.take("i"), f.take("i")
            path, mode = f.string().decode(), f.take("i")
            os.mkdir(self._host(path), mode & 0o7777)
            return 0
        if kind == 6:  # symlink
            f.take("i"), f.take("i")
            target, path = f.string().decode(), f.string().decode()
            os.symlink(target, self._host(path))
            return 0
        if kind == 7:  # link
            old, new = f.string().decode(), f.string().decode()
            os.link(self._host(old), self._host(new), follow_symlinks=False)
            return 0
        if kind == 8:  # lstat
            st = os.lstat(self._host(f.string().decode()))
            return struct.pack("<QQQIIIQQQQQQQQQQ", st.st_dev, st.st_ino, st.st_nlink, st.st_mode, st.st_uid,
                               st.st_gid, st.st_rdev, st.st_size, st.st_blksize, st.st_blocks,
                               st.st_atime_ns // 10**9, st.st_atime_ns % 10**9, st.st_mtime_ns // 10**9,
                               st.st_mtime_ns % 10**9, st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9)
        if kind == 9:  # readlink
            path, size = f.string().decode(), f.take("I")
            target = os.readlink(self._host(path)).encode()[:size]
            return struct.pack("<H", len(target)) + target
        if kind == 10:  # statfs
            s = os.statvfs(self._host(f.string().decode()))
            return struct.pack("<11Q", 0x01021994, s.f_bsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files,
                               s.f_ffree, s.f_fsid, 0, s.f_namemax, s.f_frsize)
        if kind == 11:  # chmod
            path, mode = f.string().decode(), f.take("i")
            os.chmod(self._host(path), mode & 0o7777)
            return 0
        if kind == 12:  # chown
            path, uid, gid = f.string().decode(), f.take("i"), f.take("i")
            os.chown(self._host(path), uid, gid, follow_symlinks=False)
            return 0
        if kind == 13:  # truncate
            path, size = f.string().decode(), f.take("Q")
            os.truncate(self._host(path), size)
            return 0
        if kind == 14:  # utime
            path = f.string().decode()
            times = [f.take("q") for _ in range(4)]
            os.utime(self._host(path), ns=(times[0] * 10**9 + times[1] % 10**9, times[2] * 10**9 + times[3] % 10**9),
                     follow_symlinks=False)
            return 0
        if kind == 15:  # rename
            old, new = f.string().decode(), f.string().decode()
            os.rename(self._host(old), self._host(new))
            return 0
        if kind == 16:  # remove
            path = self._host(f.string().decode())
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)
            return 0
        if kind in (17, 18):  # getxattr, listxattr
            f.size = f.take("I")
            path = self._host(f.string().decode())
            if kind == 17:
                value = os.getxattr(path, f.string().decode(), follow_symlinks=False)
            else:
                value = b"".join(name.encode() + b"\0" for name in os.listxattr(path, follow_symlinks=False))
            if not f.size:
                return len(value)
            return struct.pack("<H", len(value)) + value
        if kind == 19:  # setxattr
            path, name, value = f.string().decode(), f.string().decode(), f.string()
            f.take("I")
            flags = f.take("i")
            os.setxattr(self._host(path), name, value, flags, follow_symlinks=False)
            return 0
        if kind == 20:  # removexattr
            path, name = f.string().decode(), f.string().decode()
            os.removexattr(self._host(path), name, follow_symlinks=False)
            return 0
        return -errno.ENOTTY
