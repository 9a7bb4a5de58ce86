"""Connections through a proxy: the control connection and every data
connection of a client, through a SOCKS5 or an HTTP CONNECT proxy.

A proxy is a URL, ``socks5://[user[:password]@]host[:port]`` (the server's
name resolved here), ``socks5h://...`` (resolved by the proxy) or
``http://...`` (HTTP CONNECT, with Basic authentication when a user is
given); the port defaults to 1080, as curl's does.  User and password are
percent-decoded and never shown (`Proxy.label`).

Which proxy a server's connections take (`route_for`): the ``proxy``
setting where one is set (``none`` or empty: no proxy), else the
environment: ``ftp_proxy`` where it is a SOCKS URL, else ``all_proxy``
(each read in lower case first, then upper case), unless ``no_proxy``
names the server's host as curl reads it (`bypassed`).  An ``http://``
``ftp_proxy`` is passed over: by custom it names a proxy that fetches
``ftp://`` URLs itself (FTP over HTTP GET), not one that tunnels.

Data connections go through the proxy to the host the control connection
was opened to, never to an address a PASV or EPSV reply names: the proxy's
own address is what the control socket's peer is, and a server's reply is
not trusted to name a host.  Active mode cannot work through a proxy (the
server would connect back to the proxy's side); it is refused.

SOCKS5 is python-socks'.  HTTP CONNECT is done here because the FTP server
speaks first: a reader that takes the proxy's answer a buffer at a time
(python-socks', http.client's) may take the server's greeting with it, and
the greeting is then lost.  The answer is read up to its blank line and not
a byte further.
"""

from __future__ import annotations

import base64
import ipaddress
import os
import socket
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from urllib.parse import unquote, urlsplit

from dravlen.base import LoginError
from dravlen.config import ConfigError
from dravlen.urls import hide_password

__all__ = ["Proxy", "ProxyConnectionError", "ProxyError", "ProxyLoginError", "ProxyRefusedError",
           "ProxyTimeoutError", "Route", "bypassed", "parse_proxy", "route_for"]

SCHEMES = ("socks5", "socks5h", "http")
DEFAULT_PORT = 1080
#: The most an HTTP proxy's answer to CONNECT may take, its header lines all.
MAX_ANSWER = 16 * 1024
#: Texts of the ``proxy`` setting that turn the proxy off.
OFF = ("", "none")


class ProxyError(OSError):
    """A connection through a proxy failed; the message names the proxy and
    the server, never a password."""


class ProxyConnectionError(ProxyError, ConnectionError):
    """The proxy could not be reached, refused, or could not reach the server."""


class ProxyRefusedError(ProxyConnectionError, ConnectionRefusedError):
    """The proxy refused the connection to itself: none listens there."""


class ProxyTimeoutError(ProxyError, TimeoutError):
    """The proxy did not answer in time."""


class ProxyLoginError(ProxyError, LoginError):
    """The proxy wants a user and password, or refused those given: never
    tried again (`dravlen.base.LoginError`)."""


@dataclass(frozen=True)
class Proxy:
    """A proxy, as its URL gives it."""

    scheme: str
    host: str
    port: int
    user: str = ""
    password: str = field(default="", repr=False)

    @property
    def label(self) -> str:
        """The proxy as messages show it: scheme, user, host, port."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        user = f"{self.user}@" if self.user else ""
        return f"{self.scheme}://{user}{host}:{self.port}"

    def target(self, host: str, port: int) -> tuple[str, int]:
        """The host the proxy is asked for in place of *host* (the address
        *host* resolves to here for ``socks5``, else *host* itself), and the
        address family the server is reached by as far as it can be told
        here (IPv4 for a name the proxy resolves)."""
        if self.scheme == "socks5":
            family, _, _, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
            return str(address[0]), int(family)
        try:
            return host, socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET
        except ValueError:
            return host, socket.AF_INET


def parse_proxy(text: str) -> Proxy:
    """The proxy the URL *text* names; a ValueError that says what is wrong
    (and shows no password) otherwise."""
    shown = hide_password(text)
    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        raise ValueError(f"{shown!r} has no port number from 1 to 65535 after the host") from None
    scheme = parts.scheme.lower()
    if scheme not in SCHEMES:
        raise ValueError(f"{shown!r} is not a socks5://, socks5h:// or http:// URL")
    if not parts.hostname:
        raise ValueError(f"{shown!r} names no host")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(f"{shown!r} has a path, query or fragment: a proxy URL is scheme://host:port")
    if port == 0:
        raise ValueError(f"{shown!r} has no port number from 1 to 65535 after the host")
    user = unquote(parts.username) if parts.username else ""
    password = unquote(parts.password) if parts.password else ""
    if scheme != "http" and not (user.isascii() and password.isascii() and len(user) < 256 and len(password) < 256):
        # python-socks sends them as ASCII, as most proxies take them.
        raise ValueError(f"{shown!r}: a SOCKS5 user and password are ASCII, at most 255 characters each")
    return Proxy(scheme, parts.hostname, port or DEFAULT_PORT, user, password)


@dataclass(frozen=True)
class Route:
    """A server's connections through *proxy*; *server* names the server in
    messages (its label), *origin* where the proxy was set."""

    proxy: Proxy
    server: str
    origin: str = "the proxy setting"

    def open(self, host: str, port: int, timeout: float | None,
             source_address: tuple[str, int] | None = None, what: str = "") -> socket.socket:
        """A connection to *host*:*port* (a `Proxy.target`) through the
        proxy, *timeout* applying to each step; *what* says which connection
        it is, for messages (the control connection where empty)."""
        wanted = f"{what} of {self.server}" if what else self.server
        if self.proxy.scheme == "http":
            sock = _connect_http(self, host, port, timeout, source_address, wanted)
        else:
            sock = _connect_socks(self, host, port, timeout, source_address, wanted)
        sock.settimeout(timeout)
        return sock

    def refuses_active(self) -> ConfigError:
        """The error for active mode through this route: the server would
        connect back to the proxy's side."""
        return ConfigError(f"{self.server}: active mode (pasv = false) cannot work through the proxy"
                           f" {self.proxy.label} (set by {self.origin}): set pasv = true, or name the host in"
                           " NO_PROXY")

    def unreached(self, exc: OSError, timeout: float | None, wanted: str) -> ProxyError:
        """The error for a proxy that could not be connected to."""
        if isinstance(exc, TimeoutError):
            return self.late(timeout, wanted)
        kind = ProxyRefusedError if isinstance(exc, ConnectionRefusedError) else ProxyConnectionError
        return _failed(kind, exc.errno, f"cannot reach the proxy {self.proxy.label}"
                       f" (set by {self.origin}) for {wanted}: {_why(exc)}")

    def late(self, timeout: float | None, wanted: str) -> ProxyTimeoutError:
        """The error for a proxy that did not answer within *timeout*."""
        within = f"within {timeout:g} s" if timeout is not None else "in time"
        return ProxyTimeoutError(f"the proxy {self.proxy.label} did not answer {within} (connecting to {wanted})")


def _failed(kind: type[ProxyError], errno: int | None, message: str) -> ProxyError:
    return kind(errno, message) if errno is not None else kind(message)


def _why(exc: BaseException) -> str:
    return (exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)) or type(exc).__name__


def _shown(text: str, limit: int = 200) -> str:
    """What a proxy said, as a message may quote it: printable, bounded."""
    kept = "".join(char if char.isprintable() else "?" for char in text[:limit])
    return kept + ("..." if len(text) > limit else "")


# SOCKS5 replies (RFC 1928): those that mean the proxy could not reach the server.
_UNREACHED = {3: "network unreachable", 4: "host unreachable", 5: "connection refused", 6: "TTL expired"}


def _connect_socks(route: Route, host: str, port: int, timeout: float | None,
                   source_address: tuple[str, int] | None, wanted: str) -> socket.socket:
    from python_socks import ProxyConnectionError as Unreached
    from python_socks import ProxyError as Refused
    from python_socks import ProxyTimeoutError as Late
    from python_socks import ProxyType
    from python_socks.sync import Proxy as Socks

    proxy = route.proxy
    # The name was resolved here already for socks5 (`Proxy.target`): the
    # proxy is asked for what it is given.
    socks = Socks(ProxyType.SOCKS5, proxy.host, proxy.port, username=proxy.user or None,
                  password=proxy.password or None, rdns=True)
    try:
        return socks.connect(host, port, timeout=timeout, local_addr=source_address)
    except Unreached as exc:
        cause = exc.__cause__ if isinstance(exc.__cause__, OSError) else exc
        raise route.unreached(cause, timeout, wanted) from None
    except (Late, TimeoutError):
        raise route.late(timeout, wanted) from None
    except Refused as exc:
        text, code = str(exc), exc.error_code
        if "authentication failure" in text:
            raise ProxyLoginError(f"the proxy {proxy.label} refused the credentials of user {proxy.user!r}"
                                  f" (connecting to {wanted})") from None
        if "No acceptable authentication" in text:
            needs = ("refused every way of logging in offered" if proxy.user and proxy.password
                     else "needs a user and password (socks5://user:password@host:port)")
            raise ProxyLoginError(f"the proxy {proxy.label} {needs} (connecting to {wanted})") from None
        if code in _UNREACHED:
            raise ProxyConnectionError(f"the proxy {proxy.label} could not reach {wanted} ({host}:{port}):"
                                       f" {_UNREACHED[code]}") from None
        if code == 2:
            raise ProxyConnectionError(f"the proxy {proxy.label} refused to connect to {wanted}"
                                       f" ({host}:{port}): not allowed by its rules") from None
        raise ProxyConnectionError(f"the proxy {proxy.label} failed to connect to {wanted}:"
                                   f" {_shown(text)} (is it a SOCKS5 proxy?)") from None
    except AssertionError:  # python-socks' check of a method the proxy chose that was not offered
        raise ProxyConnectionError(f"the proxy {proxy.label} chose a way of logging in that was not offered"
                                   f" (connecting to {wanted})") from None
    except OSError as exc:
        raise _failed(ProxyConnectionError, exc.errno, f"the connection to the proxy {proxy.label} failed"
                      f" (connecting to {wanted}): {_why(exc)}") from None


def _connect_http(route: Route, host: str, port: int, timeout: float | None,
                  source_address: tuple[str, int] | None, wanted: str) -> socket.socket:
    proxy = route.proxy
    try:
        sock = socket.create_connection((proxy.host, proxy.port), timeout, source_address=source_address)
    except OSError as exc:
        raise route.unreached(exc, timeout, wanted) from None
    try:
        _tunnel(route, sock, host, port, timeout, wanted)
    except BaseException:
        sock.close()
        raise
    return sock


def _tunnel(route: Route, sock: socket.socket, host: str, port: int, timeout: float | None,
            wanted: str) -> None:
    proxy = route.proxy
    if not host.isprintable() or " " in host:  # it goes into the request's lines
        raise ProxyConnectionError(f"cannot ask the proxy {proxy.label} for the host {host!r} of {wanted}")
    name = host if host.isascii() else host.encode("idna").decode("ascii")
    authority = f"[{name}]:{port}" if ":" in name else f"{name}:{port}"
    lines = [f"CONNECT {authority} HTTP/1.1", f"Host: {authority}"]
    if proxy.user:
        secret = base64.b64encode(f"{proxy.user}:{proxy.password}".encode()).decode("ascii")
        lines.append(f"Proxy-Authorization: Basic {secret}")
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        head = _answer(sock, deadline)
    except TimeoutError:
        raise route.late(timeout, wanted) from None
    except OSError as exc:
        raise _failed(ProxyConnectionError, exc.errno, f"the connection to the proxy {proxy.label} failed"
                      f" (connecting to {wanted}): {_why(exc)}") from None
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = status.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
        raise ProxyConnectionError(f"the proxy {proxy.label} gave no HTTP answer to CONNECT"
                                   f" (connecting to {wanted}): {_shown(status)!r}")
    code = int(parts[1])
    said = _shown(status.split(" ", 1)[1])
    if 200 <= code < 300:
        return
    if code == 407:
        needs = f"refused the credentials of user {proxy.user!r}" if proxy.user else "needs a user and password"
        raise ProxyLoginError(f"the proxy {proxy.label} {needs} (connecting to {wanted}): {said}")
    if code in (502, 503, 504):
        raise ProxyConnectionError(f"the proxy {proxy.label} could not reach {wanted} ({authority}): {said}")
    raise ProxyConnectionError(f"the proxy {proxy.label} refused to connect to {wanted} ({authority}): {said}")


def _answer(sock: socket.socket, deadline: float | None) -> bytes:
    """The HTTP answer's status line and headers, up to and with its blank
    line, and nothing after it: what follows is the server's."""
    head = bytearray()
    while True:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            sock.settimeout(left)
        # Peek first, then take only what belongs to the answer.
        chunk = sock.recv(4096, socket.MSG_PEEK)
        if not chunk:
            raise ConnectionResetError(0, "the proxy closed the connection before its answer ended")
        before = bytes(head[-3:])
        end = (before + chunk).find(b"\r\n\r\n")
        wanted = len(chunk) if end < 0 else end + 4 - len(before)
        while wanted:
            taken = sock.recv(wanted)
            if not taken:
                raise ConnectionResetError(0, "the proxy closed the connection before its answer ended")
            head += taken
            wanted -= len(taken)
        if end >= 0:
            return bytes(head)
        if len(head) > MAX_ANSWER:
            raise ConnectionResetError(0, f"the proxy's answer is longer than {MAX_ANSWER} bytes")


# ---------------------------------------------------------------------------
# Which proxy: the setting, else the environment (as curl reads it)


def _variable(environ: Mapping[str, str], name: str) -> tuple[str, str] | None:
    for each in (name, name.upper()):
        value = environ.get(each)
        if value is not None and value.strip():
            return each, value.strip()
    return None


def route_for(setting: str | None, host: str, port: int, server: str,
              environ: Mapping[str, str] | None = None) -> Route | None:
    """The route of a server's connections: through the proxy *setting*
    names (None: not set, so the environment decides; ``none`` or empty:
    no proxy), or None.  A bad URL in the environment is a ValueError that
    names the variable."""
    if setting is not None:
        return None if setting.strip().lower() in OFF else Route(parse_proxy(setting.strip()), server)
    env = os.environ if environ is None else environ
    found = None
    ftp = _variable(env, "ftp_proxy")
    if ftp is not None and ftp[1].lower().startswith(("socks5://", "socks5h://")):
        found = ftp
    found = found or _variable(env, "all_proxy")
    if found is None:
        return None
    skip = _variable(env, "no_proxy")
    if skip is not None and bypassed(host, port, skip[1]):
        return None
    name, value = found
    try:
        proxy = parse_proxy(value)
    except ValueError as exc:
        raise ValueError(f"the environment variable {name}: {exc}") from None
    return Route(proxy, server, f"the environment variable {name}")


def bypassed(host: str, port: int, no_proxy: str) -> bool:
    """Whether *no_proxy* (a list of entries split by commas or spaces) names
    *host*, as curl reads it: ``*`` names every host; a name names itself and
    the names under it (``example.org`` and ``.example.org`` both name
    ``ftp.example.org``), without regard to case or a final dot; an address
    names itself, and an address with ``/bits`` its network
    (``127.0.0.0/8``, ``::1``; IPv6 in brackets or not).  Names are not
    resolved: ``localhost`` does not name ``127.0.0.1``.  An entry with a
    ``:port`` names that port only."""
    name = host.strip("[]").rstrip(".").lower()
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        address = None
    for entry in no_proxy.replace(",", " ").split():
        entry = entry.lower()
        if entry == "*":
            return True
        entry, wanted = _port_of(entry)
        if wanted is not None and wanted != port:
            continue
        if address is not None:
            try:
                if address in ipaddress.ip_network(entry.strip("[]"), strict=False):
                    return True
            except ValueError:
                continue
        else:
            entry = entry.strip(".")
            if entry and (name == entry or name.endswith("." + entry)):
                return True
    return False


def _port_of(entry: str) -> tuple[str, int | None]:
    """An entry and its ``:port`` (None where it has none)."""
    if entry.startswith("["):
        inside, _, rest = entry[1:].partition("]")
        return inside, int(rest[1:]) if rest[:1] == ":" and rest[1:].isdigit() else None
    if entry.count(":") == 1:
        head, _, tail = entry.partition(":")
        if tail.isdigit():
            return head, int(tail)
    return entry, None
