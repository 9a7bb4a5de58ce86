"""Every connection through a SOCKS5 or HTTP CONNECT proxy (tests/proxyserver.py),
against the real servers; refusals that name the proxy and the server; the
environment's proxy and its exceptions."""

from __future__ import annotations

import os
import shutil

import pytest
from conftest import bound_class
from proxyserver import ProxyServer, dead_port, silent_port

from dravlen.base import LoginError
from dravlen.config import ConfigError
from dravlen.ftp import server as bind
from dravlen.ftp.wire.proxy import bypassed

# A name only the proxy knows (it maps it to the server): a connection that
# does not go through the proxy cannot be made at all.
HIDDEN = "ftp.dravlen.invalid"
SECRET = "p@ss:w/%rd"  # percent-encoded in the URL, never shown


def _only_through(proxy, port):
    """Every connection the proxy was asked for went to the server's name,
    the control connection first, and at least one per data connection."""
    assert sorted(proxy.asked) == sorted(proxy.relayed)  # the tree engine connects in parallel
    assert {host for host, _ in proxy.asked} == {HIDDEN}
    assert proxy.asked[0] == (HIDDEN, port)
    return [p for _, p in proxy.asked if p != port]


@pytest.mark.parametrize("server", ["pyftpdlib"], indirect=True)
@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_every_connection_goes_through_the_proxy(server, home, kind, config_file, tmp_path):
    with ProxyServer(kind, "pat", SECRET, eager=kind == "http", hosts={HIDDEN: server.host}) as proxy:
        scheme = "socks5h" if kind == "socks5" else "http"
        Remote = bind(host=HIDDEN, port=server.port, user=server.user, password=server.password,
                      proxy=proxy.url(scheme=scheme), timeout=10)
        top = Remote(home.remote)
        (top / "a.bin").write_bytes(b"a" * 100_000)
        assert (top / "a.bin").read_bytes() == b"a" * 100_000
        assert sorted(p.name for p in top.iterdir()) == ["a.bin"]
        (tmp_path / "up" / "sub").mkdir(parents=True)
        (tmp_path / "up" / "sub" / "b.txt").write_bytes(b"b" * 5000)
        (top / "tree").upload_tree(tmp_path / "up")
        (top / "tree").download_tree(tmp_path / "down")
        assert (tmp_path / "down" / "sub" / "b.txt").read_bytes() == b"b" * 5000
        assert (home.path / "tree" / "sub" / "b.txt").read_bytes() == b"b" * 5000
        # The compiled core's members, from a section of the INI file.
        core = bound_class(server, config_file, suffix=f"-{kind}-proxy", host=HIDDEN,
                           proxy=proxy.url(scheme=scheme), timeout=10)
        core(f"{home.remote}/c.bin").write(b"c" * 3000)
        assert core(f"{home.remote}/c.bin").read() == b"c" * 3000
        assert sorted(p.name for p in core(home.remote).glob()) == ["a.bin", "c.bin", "tree"]
        data = _only_through(proxy, server.port)
        assert len(data) >= 8  # STOR, RETR, a listing, tree: STOR, listings, RETR; core: STOR, RETR, listing
        assert proxy.logins == len(proxy.asked)


@pytest.mark.parametrize("tls_server", ["vsftpd"], indirect=True)
def test_tls_through_a_socks5_proxy(tls_server):
    # socks5 resolves here and asks for the address; TLS is over the tunnel,
    # each data connection resuming the control connection's session (vsftpd
    # refuses one that does not).
    with ProxyServer("socks5") as proxy:
        Remote = bind(f"ftps://{tls_server.user}:{tls_server.password}@{tls_server.host}:{tls_server.port}/",
                      cafile=tls_server.certs.ca, proxy=proxy.url(), timeout=10)
        folder = tls_server.root / f"proxy-{os.getpid()}"
        folder.mkdir()
        try:
            (Remote(folder.name) / "t.bin").write_bytes(b"t" * 70_000)
            assert (Remote(folder.name) / "t.bin").read_bytes() == b"t" * 70_000
            assert [p.name for p in Remote(folder.name).iterdir()] == ["t.bin"]
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        assert {host for host, _ in proxy.relayed} == {tls_server.host}
        assert len(proxy.relayed) >= 4


@pytest.mark.parametrize("server", ["pyftpdlib"], indirect=True)
@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_a_proxy_that_refuses_the_password_is_a_login_error(server, kind):
    with ProxyServer(kind, "pat", SECRET) as proxy:
        for url, said in ((proxy.url(password="wrong-secret"), "refused the credentials of user 'pat'"),
                          (proxy.url(user=""), "needs a user and password")):
            Remote = bind(host=server.host, port=server.port, user=server.user, password=server.password,
                          proxy=url, timeout=5)
            with pytest.raises(LoginError) as caught:
                Remote("x").exists()
            message = str(caught.value)
            assert said in message and f"{kind}://" in message and f"127.0.0.1:{proxy.port}" in message
            assert f"ftp://{server.user}@{server.host}:{server.port}" in message
            assert "wrong-secret" not in message and server.password not in message
        assert proxy.relayed == [] and proxy.logins == 1  # a refused login is not tried again


@pytest.mark.parametrize("server", ["pyftpdlib"], indirect=True)
def test_a_dead_or_silent_proxy_is_named(server):
    listener, silent = silent_port()
    with listener:
        for port, kind, said in ((dead_port(), ConnectionRefusedError, "cannot reach the proxy"),
                                 (silent, TimeoutError, "did not answer within 0.5 s")):
            Remote = bind(host=server.host, port=server.port, proxy=f"socks5://u:hush@127.0.0.1:{port}",
                          timeout=0.5)
            with pytest.raises(kind, match=said) as caught:
                Remote("x").exists()
            assert f"socks5://u@127.0.0.1:{port}" in str(caught.value) and "hush" not in str(caught.value)
            assert f"{server.host}:{server.port}" in str(caught.value)


@pytest.mark.parametrize("server", ["pyftpdlib"], indirect=True)
def test_the_environment_proxy_and_its_exceptions(server, monkeypatch, tmp_path):
    with ProxyServer("socks5") as proxy:
        monkeypatch.setenv("ALL_PROXY", proxy.url())
        Remote = bind(host=server.host, port=server.port, user=server.user, password=server.password)
        assert Remote(".").is_dir()
        assert proxy.relayed[0] == (server.host, server.port)
        seen = len(proxy.relayed)
        # Each other timeout is a class of its own, and so a new client,
        # which reads the environment when it connects.
        monkeypatch.setenv("no_proxy", f"example.org, {server.host.rsplit('.', 1)[0]}.0/24")
        assert bind(host=server.host, port=server.port, user=server.user, password=server.password,
                    timeout=11)(".").is_dir()
        monkeypatch.delenv("no_proxy")
        assert bind(host=server.host, port=server.port, user=server.user, password=server.password,
                    proxy="none")(".").is_dir()
        assert len(proxy.relayed) == seen
        # Active mode cannot work through a proxy: refused before any connection.
        with pytest.raises(ConfigError, match="active mode"):
            bind(host=server.host, port=server.port, pasv=False, timeout=12)(".").is_dir()
        with pytest.raises(ConfigError, match=r"pasv = 'false'.*active mode cannot work through a proxy"):
            bind(host=server.host, port=server.port, pasv=False, proxy=proxy.url())
        with pytest.raises(ConfigError, match="ASCII") as caught:
            bind(host=server.host, port=server.port, proxy="socks5://u:s%C3%B6cret@127.0.0.1:1")
        assert "cret" not in str(caught.value)
        monkeypatch.setenv("ALL_PROXY", "socks4://127.0.0.1:1")
        with pytest.raises(ConfigError, match="ALL_PROXY"):
            bind(host=server.host, port=server.port, timeout=13)(".").is_dir()
        assert len(proxy.relayed) == seen


@pytest.mark.parametrize("server", ["pyftpdlib"], indirect=True)
def test_filesystem_storage_options_take_a_proxy(server, home):
    fsspec = pytest.importorskip("fsspec")
    with ProxyServer("http", hosts={HIDDEN: server.host}) as proxy:
        fs = fsspec.filesystem("dftp", host=HIDDEN, port=server.port, user=server.user,
                               password=server.password, proxy=proxy.url(), skip_instance_cache=True)
        fs.pipe(f"{home.remote}/f.txt", b"through")
        assert fs.cat(f"{home.remote}/f.txt") == b"through"
        assert fs.ls(home.remote, detail=False) == [f"{home.remote}/f.txt"]
        assert len(_only_through(proxy, server.port)) >= 3


@pytest.mark.parametrize(("host", "no_proxy", "expected"), [
    ("ftp.example.org", "example.org", True),
    ("ftp.example.org", ".example.org.", True),
    ("ftp.Example.ORG", "EXAMPLE.org", True),
    ("notexample.org", "example.org", False),
    ("example.org", "*", True),
    ("127.0.0.2", "127.0.0.0/8", True),
    ("127.0.0.2", "127.0.0.1", False),
    ("127.0.0.2", "localhost", False),  # names are not resolved, as curl
    ("::1", "[::1]", True),
    ("::1", "::/127", True),
    ("127.0.5.1", "ftp.example.org,127.0.5.0/24", True),
    ("ftp.example.org", "example.org:2121", False),
    ("ftp.example.org", "example.org:21", True),
])
def test_no_proxy_entries_read_as_curl_reads_them(host, no_proxy, expected):
    assert bypassed(host, 21, no_proxy) is expected
