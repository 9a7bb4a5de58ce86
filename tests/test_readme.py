"""The README's examples and the tour, run against a real server."""

from __future__ import annotations

import contextlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import dravlen
import servers

README = Path(__file__).resolve().parent.parent / "README.md"
SRC = str(Path(dravlen.__file__).resolve().parent.parent)


def block(after: str, language: str) -> str:
    """The first fenced block of *language* after the line *after* in the README."""
    text = README.read_text(encoding="utf-8")
    start = text.index(after)
    match = re.compile(rf"^```{language}\n(.*?)^```$", re.M | re.S).search(text, start)
    assert match, f"no {language} block after {after!r}"
    return match.group(1)


@pytest.fixture(scope="module")
def ftpd():
    base = Path(tempfile.mkdtemp(prefix="dravlen-readme-"))
    srv = servers.start("pyftpdlib", base / "home", host="127.0.0.8")
    yield srv
    srv.stop()
    shutil.rmtree(base, ignore_errors=True)


def test_the_python_example(ftpd):
    code = block("## What it is", "python")
    url = f"ftp://{ftpd.user}:{ftpd.password}@{ftpd.host}:{ftpd.port}/"
    assert code.count('"ftp://alice:secret@ftp.example.org/"') == 1
    code = code.replace("ftp://alice:secret@ftp.example.org/", url)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {})
    lines = out.getvalue().splitlines()
    assert lines[0].startswith("b'a,b\\n1,2\\n' ")  # read() and mtime
    assert lines[1:] == ["data/2026/report.csv"]  # what glob found
    assert not (ftpd.root / "data").exists()  # delete() took the tree


def _run(argv, cwd, env, **kw):
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=120, **kw)


def _env(tmp_path, ftpd):
    config = tmp_path / "dravlen.ini"
    servers.make_config(ftpd, config, name="ftp")
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRAVLEN_")}
    env.update(DRAVLEN_CONFIG=str(config), PYTHONPATH=SRC)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # A script, not a link: a link to a venv's python would start outside the venv.
    (bin_dir / "python").write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} "$@"\n', encoding="utf-8")
    (bin_dir / "python").chmod(0o755)
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    return env


def test_the_command_line_examples(ftpd, tmp_path):
    env = _env(tmp_path, ftpd)
    work = tmp_path / "work"
    work.mkdir()
    script = block("## Command line", "sh")
    done = _run(["bash", "-euo", "pipefail", "-c", script], work, env)
    assert done.returncode == 0, done.stderr
    assert "report.csv" in done.stdout and "usage:" in done.stdout
    assert (work / "report.csv").read_bytes() == b"a,b\n1,2\n"
    assert (work / "restored" / "2026" / "report.csv").read_bytes() == b"a,b\n1,2\n"  # get -r
    assert "skipped" in done.stderr and "delete tree/2026/draft.tmp" in done.stdout  # sync
    assert sorted(os.listdir(work / "mirrored" / "2026")) == ["report.csv"]
    assert not (ftpd.root / "backup").exists()  # rm -r took what put and mkdir made


def test_the_tour_on_a_server_named_by_url_works_in_the_login_directory(ftpd, tmp_path):
    env = _env(tmp_path, ftpd)
    before = sorted(os.listdir(ftpd.root))
    url = f"ftp://{ftpd.user}:{ftpd.password}@{ftpd.host}:{ftpd.port}/"
    done = _run([sys.executable, "-m", "dravlen.ftp.tour", "--url", url], tmp_path, env)
    assert done.returncode == 0, done.stderr
    assert "exists after delete()                        False" in done.stdout
    assert ftpd.password not in done.stdout + done.stderr
    assert sorted(os.listdir(ftpd.root)) == before  # its folder is gone again
    done = _run([sys.executable, "-m", "dravlen.ftp.tour", "--section", "ftp"], tmp_path, env)
    assert done.returncode == 0, done.stderr
    bad = _run([sys.executable, "-m", "dravlen.ftp.tour", "--url", "http://x/"], tmp_path, env)
    assert bad.returncode == 2 and "not an ftp:// or ftps:// URL" in bad.stderr


def test_the_tour_on_vsftpd_whose_root_is_not_writable(tmp_path):
    # vsftpd's session runs as the FTP account, which cannot write to "/":
    # the tour must keep to the login directory.
    base = Path(tempfile.mkdtemp(prefix="dravlen-readme-vsftpd-"))
    os.chmod(base, 0o755)
    srv = servers.start("vsftpd", base / "home", host="127.0.0.9")
    try:
        url = f"ftp://{srv.user}:{srv.password}@{srv.host}:{srv.port}/"
        done = _run([sys.executable, "-m", "dravlen.ftp.tour", "--url", url], tmp_path, _env(tmp_path, srv))
        assert done.returncode == 0, done.stderr
        assert "exists after delete()                        False" in done.stdout
        assert os.listdir(srv.root) == []
    finally:
        srv.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_the_trees_example(ftpd, tmp_path):
    env = _env(tmp_path, ftpd)
    (tmp_path / "photos" / "2026").mkdir(parents=True)
    (tmp_path / "photos" / "a.jpg").write_bytes(b"a" * 5000)
    (tmp_path / "photos" / "2026" / ".b.jpg").write_bytes(b"b")
    code = block("## Trees", "python")
    done = _run([sys.executable, "-c", code], tmp_path, env)
    assert done.returncode == 0, done.stderr
    assert (ftpd.root / "backup" / "photos" / "2026" / ".b.jpg").read_bytes() == b"b"
    assert (tmp_path / "restored" / "a.jpg").read_bytes() == b"a" * 5000
    assert "Progress(files_done=2, files_total=2" in done.stdout  # the last report
    shutil.rmtree(ftpd.root / "backup")
