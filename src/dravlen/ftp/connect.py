"""`server()`: path classes bound to an FTP server named in code, by URL or keywords.

    Data = server("ftps://alice:s3cret@ftp.example.org/")
    Data("reports/2026.csv").read()

Each call checks its settings once, into one `FTPSettings` value, and gives a
subclass of `RemotePath` whose ``_section`` names a section that
`dravlen.config` holds in memory with that value, so its clients are made,
connected and logged in exactly as for a section of the INI file (one client
per thread and per server) from the value, never from its text again.  The
same settings give the same class.  `server(section=...)` binds a class to a
section of the INI file instead.

URLs follow the usual FTP reading: ``ftp://host/data`` is ``data`` in the
login directory, ``ftp://host/%2Fdata`` is ``/data``; user and password are
percent-decoded.  ``ftps://`` is explicit TLS, as ftplib and fsspec read it,
but on port 990, implicit FTPS's own, it is TLS from the first byte.  The
class names its server (scheme, user, host, port: never the password) in
its name, so ``repr`` of a path shows it.

`credentials` is where a login comes from when no password is given, for
`server()`, the fsspec filesystem and the command line alike: a password
kept in configuration or ``~/.netrc`` goes only to the host it was given
for, so a URL naming another host never receives it.
"""

from __future__ import annotations

import netrc
import os
import threading
import warnings
from collections.abc import Callable
from typing import Any
from urllib.parse import unquote, urlsplit

from dravlen import base
from dravlen.ftp.remote import RemotePath
from dravlen.ftp.settings import (
    DEFAULTS,
    IMPLICIT,
    IMPLICIT_PORT,
    FTPSettings,
    default_port,
    ftp_settings,
    given_settings,
    held_settings,
    hold,
    kept_login,
    label,
)
from dravlen.urls import hide_password, is_url

__all__ = ["bound_class", "credentials", "server"]

_SCHEMES = {"ftp": False, "ftps": True}
_lock = threading.Lock()


def parse_url(url: str) -> dict[str, Any]:
    """The settings a URL gives, and its path (``None`` when it has none)."""
    if not isinstance(url, str):
        raise TypeError(f"a server URL is a str, not {type(url).__name__}")
    shown = hide_password(url)
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError:
        # ValueError's own text may quote part of a password.
        raise ValueError(
            f"{shown!r} is not a usable FTP URL: no port number from 0 to 65535 after the host"
            " (a '/', '?', '#' or '@' in a user or password must be percent-encoded)"
        ) from None
    scheme = parts.scheme.lower()
    if scheme not in _SCHEMES:
        raise ValueError(f"{shown!r} is not an ftp:// or ftps:// URL")
    if not parts.hostname:
        raise ValueError(f"{shown!r} names no host")
    if parts.query or parts.fragment:
        raise ValueError(
            f"{shown!r} has a query or fragment: a '?' or '#' in a path or password must be percent-encoded"
        )
    tls: bool | str = _SCHEMES[scheme]
    if tls and port == IMPLICIT_PORT:
        tls = IMPLICIT  # as curl and lftp read ftps://, on the port where that reading is sure
    found: dict[str, Any] = {"host": parts.hostname, "tls": tls}
    if port is not None:
        found["port"] = port
    if parts.username is not None:
        found["user"] = unquote(parts.username)
    if parts.password is not None:
        found["password"] = unquote(parts.password)
    # The first "/" only separates the path from the host; what follows is
    # relative to the login directory unless it starts with %2F.
    found["path"] = unquote(parts.path[1:]) if parts.path not in ("", "/") else None
    return found


class _Bound(RemotePath):
    """What every class from `server()` adds to `RemotePath`: paths given as
    URLs of its own server."""

    __slots__ = ()

    def __init__(self, path: Any) -> None:
        if isinstance(path, str) and is_url(path):
            path = type(self)._path_of(path)
        super().__init__(path)

    @classmethod
    def _path_of(cls, url: str) -> str:
        given = parse_url(url)
        given.setdefault("port", DEFAULTS["port"])
        settings = ftp_settings(cls._section[0])
        mine = _as_dict(settings)
        # The URL must name this class's server; the user and password may
        # be left to the class.
        if all(given[key] == mine[key] for key in ("tls", "host", "port", "user", "password") if key in given):
            return given["path"] if given["path"] is not None else "."
        raise ValueError(
            f"the URL {hide_password(url)!r} names another server than {settings.where},"
            f" the server of {cls.__name__}"
        )


def credentials(
    host: str,
    user: str | None = None,
    password: str | None = None,
    *,
    section: str | None = None,
    anchor: str | None = None,
    ask: Callable[[str], str | None] | None = None,
    warn: Callable[[str], None] | None = None,
    tls: bool | None = None,
) -> tuple[str, str]:
    """The user and password to log in to *host* with, *user* and *password*
    being what the caller was given (a URL, keywords), None where nothing.

    A password given is used as it is.  Otherwise, in this order:

    * the password of configuration section *section* (file, environment or
      settings given in code), with the section's user, if *host* is the
      section's host, or, for a section that names no host, the host
      *anchor* (the one named along with the section, as ``--url`` is),
      and never to a plain connection (*tls* false) where the section
      asks for TLS: its password would cross the network in clear;
    * the ``~/.netrc`` entry of machine *host* (its ``default`` entry
      names no machine, and so is never used);
    * *ask(user)*, for a user named other than anonymous (a prompt);
    * else the user named, or anonymous, with no password.

    A source that names a user other than the one given is passed over: its
    password is that user's.  Problems reading ``~/.netrc`` go to *warn*
    (default: `warnings.warn`) and the file is passed over.
    """
    if password is not None:
        return (user if user is not None else DEFAULTS["user"]), password
    host = host.lower()
    found = _from_section(section, host, anchor, user, tls) if section is not None else None
    if found is None:
        found = _from_netrc(host, user, warn or _warn)
    if found is None and ask is not None and user is not None and user not in ("anonymous", "ftp"):
        asked = ask(user)
        if asked is not None:
            found = user, asked
    return found or ((user if user is not None else DEFAULTS["user"]), DEFAULTS["password"])


def _from_section(section: str, host: str, anchor: str | None, user: str | None,
                  tls: bool | None) -> tuple[str, str] | None:
    kept = kept_login(section)
    if kept is None:
        return None
    if tls is False and kept.tls:
        return None
    own = kept.host.lower()
    if own != host and (own or anchor is None or anchor.lower() != host):
        return None
    if user is not None and kept.user is not None and user != kept.user:
        return None
    chosen = user if user is not None else kept.user if kept.user is not None else DEFAULTS["user"]
    return chosen, kept.password


def _from_netrc(host: str, user: str | None, warn: Callable[[str], None]) -> tuple[str, str] | None:
    if host == "default":  # netrc keeps its default entry under that name
        return None
    try:
        entries = netrc.netrc().hosts
    except FileNotFoundError:
        return None
    except netrc.NetrcParseError as exc:
        # A parse error may quote a token of the file (a password?): only
        # its place is shown; a file others may read says just that.
        problem = f"unreadable at line {exc.lineno}" if exc.lineno else exc.msg
        warn(f"{exc.filename or '~/.netrc'} not read: {problem}")
        return None
    except OSError as exc:
        warn(f"~/.netrc not read: {exc.strerror or exc}")
        return None
    for machine, (login, _account, secret) in entries.items():
        if machine.lower() != host or not secret or (login and user is not None and login != user):
            continue
        return (user if user is not None else login or DEFAULTS["user"]), secret
    return None


def _warn(text: str) -> None:
    warnings.warn(f"dravlen: {text}", RuntimeWarning, stacklevel=4)


def _as_dict(settings: FTPSettings) -> dict[str, Any]:
    return {"host": settings.host.lower(), "port": settings.port, "user": settings.user,
            "password": settings.password, "tls": settings.tls}


def bound_class(section: str) -> type[RemotePath]:
    """The one `RemotePath` subclass bound to configuration section *section*
    (named after it, so its paths' repr shows it); its settings are read
    when it makes a client."""
    return base.bound_class(_Bound, section, f"RemotePath[{section}]")


def server(
    url: str | None = None,
    /,
    *,
    section: str | None = None,
    host: str | None = None,
    port: int | None = None,
    user: str | None = None,
    password: str | None = None,
    timeout: float | None = None,
    pasv: bool | None = None,
    encoding: str | None = None,
    tls: bool | str | None = None,
    verify: bool | None = None,
    cafile: str | os.PathLike[str] | None = None,
    certfile: str | os.PathLike[str] | None = None,
    keyfile: str | os.PathLike[str] | None = None,
    timezone: str | None = None,
    max_rate: int | str | None = None,
    proxy: str | None = None,
) -> type[RemotePath]:
    """A `RemotePath` subclass bound to one FTP server.

    *url* (``ftp://[user[:password]@]host[:port][/]`` or ``ftps://...``) and
    the keywords give the settings; what neither gives has the usual default
    (port 21, user ``anonymous``, no password, timeout 30 s, passive mode,
    UTF-8, no TLS), but for a password left out, which comes from the
    ``~/.netrc`` entry of that host, if any (with its user when none is
    given; `credentials`).  ``ftps://`` or ``tls=True`` is explicit TLS, with the
    server's certificate and name checked against the system's CA store, or
    *cafile*; ``verify=False`` turns the checks off.  ``tls="implicit"`` (or
    ``ftps://host:990``) is TLS from the first byte, on port 990 unless
    another is given.  *certfile* (and *keyfile*, where the key is not in it)
    is the client certificate for a server that requires one.  *timezone* (``UTC``,
    ``+09:00``, ``Asia/Tokyo``) is the zone of a server whose listings give
    wall-clock times and that cannot tell it (no ``MDTM``).  *max_rate* (bytes a
    second, or text such as ``"2M"``) limits what each call's data
    connections move together (`dravlen.ftp.wire.rate`).  *proxy*
    (``socks5://``, ``socks5h://`` or ``http://[user[:password]@]host:port``)
    is the proxy every connection goes through; ``"none"`` or ``""``: none,
    whatever ``ALL_PROXY`` says (`dravlen.ftp.wire.proxy`).  A keyword that says
    otherwise than the URL is a `ValueError`.

    ``section="name"`` binds the class to that section of the INI file and
    environment instead (and takes no other setting).  Settings are checked
    now: a bad value is a `ConfigError` that names it.
    """
    given = {"host": host, "port": port, "user": user, "password": password, "timeout": timeout,
             "pasv": pasv, "encoding": encoding, "tls": tls, "verify": verify,
             "cafile": os.fspath(cafile) if cafile is not None else None,
             "certfile": os.fspath(certfile) if certfile is not None else None,
             "keyfile": os.fspath(keyfile) if keyfile is not None else None, "timezone": timezone,
             "max_rate": max_rate, "proxy": proxy}
    given = {key: value for key, value in given.items() if value is not None}
    if section is not None:
        if url is not None or given:
            raise TypeError("server() takes either section= or a URL and settings, not both")
        if not isinstance(section, str) or not section:
            raise TypeError(f"section= takes a section name (a non-empty str), not {section!r}")
        ftp_settings(section)  # a bad section fails here, not at first use
        return bound_class(section)
    settings_in: dict[str, Any] = {}
    if url is not None:
        from_url = parse_url(url)
        if from_url.pop("path") is not None:
            raise ValueError(
                f"server() takes the URL of a server, without a path; {hide_password(url)!r} has one:"
                " give the path to the class it returns"
            )
        for key, value in from_url.items():
            if key == "tls" and value and given.get(key) in (True, IMPLICIT):
                continue  # ftps:// either way: the keyword tells which kind of TLS
            if key in given and given[key] != value:
                shown = "***" if key == "password" else repr(given[key])
                raise ValueError(f"{key}={shown} says otherwise than the URL {hide_password(url)!r}")
        settings_in.update(from_url)
    settings_in.update(given)
    if not settings_in.get("host"):
        raise TypeError("server() needs a URL, host= or section=")
    settings_in.setdefault("port", default_port(settings_in.get("tls", False)))
    if "password" not in settings_in:
        settings_in["user"], settings_in["password"] = credentials(str(settings_in["host"]), settings_in.get("user"))
    return settings_class({**DEFAULTS, **settings_in})


def settings_class(options: dict[str, Any]) -> type[RemotePath]:
    """The class `server()` gives for *options*, every option of a section
    (as `FTPSettings.options` has them), checked now: for settings that come
    whole, as a section's with some of them replaced."""
    base = label(tls=options["tls"], user=options["user"], host=options["host"], port=options["port"])
    settings = given_settings(base, options)  # checked here once; clients take the value
    # The same settings share one section (and so one class); other settings
    # for the same user, host and port get a numbered name of their own.
    number = 1
    with _lock:
        while True:
            name = base if number == 1 else f"{base} #{number}"
            held = held_settings(name)
            if held is None or held == settings:
                break
            number += 1
        hold(name, settings)
    return bound_class(name)
