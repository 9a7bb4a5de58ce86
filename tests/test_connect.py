"""Servers named in code (dravlen.ftp.server), URLs as paths, and connection
errors that name the server but never the password."""

from __future__ import annotations

import ftplib
import os
import shutil
import socket
import tempfile
import threading
import time
from pathlib import Path
from typing import Any
from urllib.parse import quote

import pytest

import servers
from faultserver import fault  # noqa: F401  (fixture)
from dravlen.base import LoginError
from dravlen.config import ConfigError, Configer, EnvConfig
from dravlen.ftp.settings import ftp_settings
from dravlen.ftp import RemotePath, server
from dravlen.ftp.path import FTPPath
from dravlen.ftp.wire.tls import TLSClient

SECRET = "pa:ss@w/rd%"  # every character a URL must escape


def settings_of(cls):
    return ftp_settings(cls._section[0])


class TestServerSettings:
    def test_url_parts_are_decoded_and_defaults_filled(self):
        cls = server("ftp://al%40ice:pa%3Ass%40w%2Frd%25@Files.Example.org:2121/")
        s = settings_of(cls)
        assert (s.host, s.port, s.user, s.password, s.tls) == ("files.example.org", 2121, "al@ice", SECRET, False)
        assert issubclass(cls, RemotePath) and issubclass(cls, FTPPath)
        plain = settings_of(server("ftps://files.example.org"))
        assert (plain.port, plain.user, plain.password, plain.tls, plain.verify, plain.timeout, plain.pasv) == (
            21, "anonymous", "", True, True, 30.0, True)
        keywords = settings_of(server(host="h.example", port=990, user="bob", password=SECRET, timeout=2.5,
                                      pasv=False, encoding="latin-1", tls=True, verify=False))
        assert (keywords.port, keywords.timeout, keywords.pasv, keywords.encoding, keywords.verify) == (
            990, 2.5, False, "latin-1", False)

    def test_same_settings_same_class_and_the_password_is_never_shown(self):
        a = server("ftp://bob:pw-1q@h.example/")
        assert server("ftp://bob:pw-1q@h.example:21") is a
        assert server(host="h.example", user="bob", password="pw-1q") is a
        b = server("ftp://bob:pw-2q@h.example/")
        assert b is not a and settings_of(b).password == "pw-2q"
        assert a("x") != b("x") and a("x") == a("x")
        assert server("ftp://bob:pw-1q@h.example/", timeout=30.0, pasv=True) is a  # the same values
        for shown in (repr(a), repr(a("/data")), repr(b("/data")), str(settings_of(a)), repr(settings_of(b))):
            assert "pw-1q" not in shown and "pw-2q" not in shown
        assert repr(a("/data")) == "RemotePath[ftp://bob@h.example:21]('/data')"

    def test_environment_does_not_change_settings_given_in_code(self, monkeypatch):
        cls = server("ftp://u:p@env.example/")
        monkeypatch.setenv(EnvConfig.env_name(cls._section[0], "port"), "1")
        monkeypatch.setenv("DRAVLEN_DEFAULT_PORT", "2")
        monkeypatch.setenv("DRAVLEN_DEFAULT_TIMEOUT", "1")
        assert (settings_of(cls).port, settings_of(cls).timeout) == (21, 30)
        configer = EnvConfig.init_configer()
        assert configer.has_section(cls._section[0]) and cls._section[0] not in configer.sections()

    @pytest.mark.parametrize("args, kwargs, error, message", [
        (("http://h.example/",), {}, ValueError, "not an ftp:// or ftps:// URL"),
        (("ftp:///data",), {}, ValueError, "names no host"),
        (("ftp://h.example:99999/",), {}, ValueError, "not a usable FTP URL"),
        (("ftp://u:hu/sh#@h.example/",), {}, ValueError, "'ftp://u:\\*\\*\\*@h.example/' is not a usable FTP URL.*percent-encoded"),
        (("ftp://u:hush@h.example/data",), {}, ValueError, "without a path.*u:\\*\\*\\*@h.example/data"),
        (("ftp://h.example/?x=1",), {}, ValueError, "query or fragment: a '\\?' or '#'"),
        (("ftp://h.example/",), {"tls": True}, ValueError, "tls=True says otherwise than the URL"),
        (("ftp://u:hush@h.example/",), {"password": "other"}, ValueError, "password=\\*\\*\\* says otherwise"),
        (("ftp://h.example/",), {"section": "ftp"}, TypeError, "either section="),
        ((), {"user": "bob"}, TypeError, "needs a URL, host= or section="),
        ((), {"host": "h.example", "port": 0}, ConfigError, "port = '0'.*given in code.*1 to 65535"),
        ((), {"host": "h.example", "port": True}, ConfigError, "port = 'true'.*given in code.*an integer"),
        ((), {"host": "h.example", "timeout": "soon"}, ConfigError, r"timeout = 'soon' \(from the settings given in code\): expected a number"),
        ((), {"host": "h.example", "pasv": "maybe"}, ConfigError, "pasv = 'maybe'.*given in code.*boolean"),
        ((), {"host": "h.example", "encoding": "no-such-codec"}, ConfigError, "encoding"),
        ((), {"host": "h.example", "cafile": "/no/such/ca.pem"}, ConfigError, "cafile"),
    ])
    def test_bad_settings_are_refused_at_once(self, args, kwargs, error, message):
        with pytest.raises(error, match=message) as caught:
            server(*args, **kwargs)
        assert "hush" not in str(caught.value)

    def test_refused_settings_leave_nothing_held(self) -> None:
        with pytest.raises(ConfigError, match="timeout"):
            server(host="refused.example", password="", timeout=-1)
        # Not numbered as if the refused settings had taken the name.
        assert repr(server(host="refused.example", password="")("/x")) == (
            "RemotePath[ftp://anonymous@refused.example:21]('/x')")

    def test_a_section_of_the_file(self, tmp_path, monkeypatch):
        ini = tmp_path / "d.ini"
        ini.write_text("[backup]\nhost = b.example\nuser = carl\npassword = hush\ntls = true\n")
        monkeypatch.setenv("DRAVLEN_CONFIG", str(ini))
        cls = server(section="backup")
        assert cls._section == ("backup",) and settings_of(cls).tls is True
        assert repr(cls("/x")) == "RemotePath[backup]('/x')"
        with pytest.raises(ConfigError, match=r"\[nosuch\] has no host"):
            server(section="nosuch")


class TestURLsAsPaths:
    def test_the_bound_class_reads_its_own_server_s_urls(self):
        cls = server("ftp://bob:pw@h.example:2121/")
        assert cls("ftp://h.example:2121/data/x.csv").path.as_posix() == "data/x.csv"  # login directory
        assert cls("ftp://bob@h.example:2121/%2Fdata/x%20y.csv").path.as_posix() == "/data/x y.csv"
        assert cls("ftp://bob:pw@H.EXAMPLE:2121").path.as_posix() == "."
        assert cls("dir/a://b").path.as_posix() == "dir/a:/b"  # a path, as for FTPPath
        for other in ("ftp://h.example/data", "ftps://h.example:2121/data", "ftp://eve@h.example:2121/x",
                      "ftp://bob:guess@h.example:2121/x", "ftp://other.example:2121/x"):
            with pytest.raises(ValueError, match="names another server than ftp://bob@h.example:2121") as caught:
                cls(other)
            assert "guess" not in str(caught.value)

    @pytest.mark.parametrize("cls", [FTPPath, RemotePath])
    def test_the_unbound_classes_refuse_urls(self, cls):
        with pytest.raises(ValueError, match=r"not the URL 'ftp://alice:\*\*\*@127.0.0.9:2121/data'.*server\(url\)") as caught:
            cls("ftp://alice:secret@127.0.0.9:2121/data")
        assert "secret" not in str(caught.value)
        assert cls("dir/ftp:x").path.as_posix() == "dir/ftp:x"  # a colon in a name is just a name
        with pytest.raises(ValueError, match="not the URL 'sftp://h/x'"):
            cls("sftp://h/x")


# -- against real servers -------------------------------------------------------

@pytest.mark.parametrize("source", ["code", "environment"])
def test_a_new_client_reads_its_settings_as_one_value(source: str, request: pytest.FixtureRequest,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    # Settings given in code are not read again as text (but for "pasv",
    # which the compiled core reads itself); a section of the environment
    # (or file) is read once for each new client, however many steps use it.
    srv = request.getfixturevalue("fault")
    if source == "code":
        cls = server(host=srv.host, port=srv.port, user=srv.user, password=srv.password, timeout=2.5, pasv=False)
    else:
        monkeypatch.setenv("DRAVLEN_FAULT_TIMEOUT", "2.5")
        monkeypatch.setenv("DRAVLEN_FAULT_PASV", "false")
        cls = server(section="fault")
    section, read, real_get = cls._section[0], [], Configer.get

    def get(self: Configer, name: str, option: str, *args: Any, **kwargs: Any) -> Any:
        if name == section:
            read.append(option)
        return real_get(self, name, option, *args, **kwargs)

    monkeypatch.setattr(Configer, "get", get)
    client = cls("/").client
    assert client.sock is not None
    assert (client.timeout, client.sock.gettimeout(), client.passiveserver) == (2.5, 2.5, False)
    set_there = ["encoding", "host", "pasv", "password", "port", "timeout", "user"]
    assert sorted(read) == (["pasv"] if source == "code" else sorted([*set_there, "pasv"]))


def server_for(srv, **changes):
    settings = dict(host=srv.host, port=srv.port, user=srv.user, password=srv.password, timeout=10)
    settings.update(changes)
    return server(**settings)


def counting(cls):
    """A subclass of cls whose clients count their connects and logins."""
    seen = {"connect": 0, "login": 0}

    class Counting(ftplib.FTP):
        def connect(self, *a, **k):
            seen["connect"] += 1
            return super().connect(*a, **k)

        def login(self, *a, **k):
            seen["login"] += 1
            return super().login(*a, **k)

    return type(cls.__name__, (cls,), {"__slots__": (), "_creator": Counting}), seen


def test_a_refused_login_is_reported_once_at_once(server, home, tmp_path):
    cls, seen = counting(server_for(server, password="not-" + server.password))
    (tmp_path / "f").write_bytes(b"x")
    uses = {
        "exists": lambda: cls(home.remote).exists,
        "is_dir": lambda: cls(home.remote).is_dir(),
        "read": lambda: cls(f"{home.remote}/f").read(),
        "write": lambda: cls(f"{home.remote}/new/f").write(b"data"),
        "mkdir": lambda: cls(f"{home.remote}/a/b").mkdir(),
        "glob": lambda: list(cls(home.remote).glob()),
        "delete": lambda: cls(f"{home.remote}/f").delete(),
        "upload": lambda: cls(f"{home.remote}/up").upload(str(tmp_path)),
        "mtime": lambda: cls(f"{home.remote}/f").mtime,
    }
    # One refused login's own time: Pure-FTPd waits seconds before it answers.
    started = time.monotonic()
    with pytest.raises(ftplib.error_perm):
        probe = ftplib.FTP(timeout=10)
        try:
            probe.connect(server.host, server.port)
            probe.login(server.user, "not-" + server.password)
        finally:
            probe.close()
    bound = 1.5 * (time.monotonic() - started) + 1
    if server.kind == "pureftpd":  # a few members only: each costs that wait
        uses = {name: uses[name] for name in ("exists", "write")}
    for name, use in uses.items():
        seen.update(connect=0, login=0)
        started = time.monotonic()
        with pytest.raises(LoginError) as caught:
            use()
        message = str(caught.value)
        assert message.startswith(f"ftp://{server.user}@{server.host}:{server.port} refused the login"), message
        assert "530" in message and server.password not in message, message
        assert seen == {"connect": 1, "login": 1}, name
        assert time.monotonic() - started < bound, name
    assert sorted(os.listdir(home.path)) == []  # nothing was made


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def test_unreachable_servers_are_named():
    port = free_port()
    refused = server(f"ftp://carl:{quote(SECRET, safe='')}@127.0.0.1:{port}/", timeout=5)
    with pytest.raises(ConnectionRefusedError) as caught:
        refused("/x").exists
    assert str(caught.value) == f"[Errno 111] ftp://carl@127.0.0.1:{port} refused the connection"
    unknown = server("ftp://carl@no-such-host.invalid/")
    with pytest.raises(socket.gaierror, match=r"cannot find the host of ftp://carl@no-such-host.invalid:21: "):
        unknown("/x").read()
    # A server that takes the connection and never greets.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        mute = server(host="127.0.0.1", port=port, user="carl", password=SECRET, timeout=0.3)
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=rf"^ftp://carl@127.0.0.1:{port} did not answer within 0.3 s$"):
            mute("/x").exists
        assert time.monotonic() - started < 3  # a few attempts of 0.3 s, not more


def test_two_servers_from_eight_threads(tmp_path):
    # A plain pyftpdlib and a vsftpd that requires TLS, used at once.
    certs = servers.make_certs(tmp_path / "certs", hosts=("127.0.0.6", "127.0.0.7"))
    base = Path(tempfile.mkdtemp(prefix="dravlen-two-"))
    os.chmod(base, 0o755)
    one = two = None
    try:
        one = servers.start("pyftpdlib", base / "one", host="127.0.0.6")
        two = servers.start("vsftpd", base / "two", host="127.0.0.7", certs=certs)
        One = server_for(one)
        Two = server(f"ftps://{two.user}:{two.password}@{two.host}:{two.port}", cafile=certs.ca, timeout=20)
        clients, errors = {}, []
        barrier = threading.Barrier(8)

        def work(n):
            try:
                barrier.wait()
                for rnd in range(3):
                    for cls, tag in ((One, "one"), (Two, "two")):
                        p = cls(f"t{n}/r{rnd}.bin")
                        data = f"{tag}-{n}-{rnd}-".encode() * 5000
                        p.write(data)
                        assert p.read() == data and p.exists and not p.is_dir()
                        clients[(tag, n)] = p.client
                assert sorted(q.name for q in One(f"t{n}").glob()) == ["r0.bin", "r1.bin", "r2.bin"]
                Two(f"t{n}").delete()
            except BaseException as exc:  # reported by the main thread
                errors.append((n, exc))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not errors, errors
        # A client of its own per thread and per server, each connected to its server.
        assert len({id(client) for client in clients.values()}) == len(clients) == 16
        for (tag, n), client in clients.items():
            assert client.host == (one.host if tag == "one" else two.host)
            assert isinstance(client, TLSClient) is (tag == "two")
        for n in range(8):
            assert (base / "one" / f"t{n}" / "r2.bin").read_bytes() == f"one-{n}-2-".encode() * 5000
            assert not (base / "one" / f"t{n}" / "r2.bin").read_bytes().startswith(b"two")
            assert not (base / "two" / f"t{n}").exists()
    finally:
        for srv in (one, two):
            if srv is not None:
                srv.stop()
        shutil.rmtree(base, ignore_errors=True)
