"""Formats by name: the library's layouts and the user's own from TOML format files (the user's configuration folder
and the project's working folder), for the command line, the API and detection."""

import json
import os
import subprocess
import sys

import pytest

import tessera
from tessera import _core
from tessera.formats import Format
from tessera.formats.named import FormatFileError, named_formats

PYTHON = os.path.join(os.path.dirname(__file__), "..", "python")
LOGS = os.path.join(os.path.dirname(__file__), "logs")

USER = """
[formats.shop]
regex = '^(?P<time>\\S+ \\S+) (?P<level>[A-Z]+) shop: (?P<message>.*)'
description = "the shop's own layout, from the user's folder"

[formats.audit]
regex = '^AUDIT (?P<message>.*)'
"""
PROJECT = """
[formats.shop]
regex = '^(?P<time>\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) (?P<level>[A-Z]+) shop: (?P<message>.*)'
time_format = "%Y/%m/%d %H:%M:%S"
description = "the shop's layout of this project"
"""
SHOP_LOG = "".join(f"2024/03/01 10:00:{i:02} {'WARN' if i % 3 else 'INFO'} shop: cart {i} saved\n" for i in range(30))


@pytest.fixture
def folders(tmp_path):
    config, project = tmp_path / "config", tmp_path / "project"
    (config / "tessera").mkdir(parents=True)
    project.mkdir()
    (config / "tessera" / "formats.toml").write_text(USER)
    (project / "tessera.toml").write_text(PROJECT)
    (project / "shop.log").write_text(SHOP_LOG)
    env = dict(os.environ, XDG_CONFIG_HOME=str(config),
               PYTHONPATH=os.pathsep.join([os.path.abspath(PYTHON), os.environ.get("PYTHONPATH", "")]))
    return project, env


def cli(folder, env, *args):
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120,
                          cwd=folder, env=env)


def test_formats_lists_the_library_and_the_files_the_project_one_last(folders):
    project, env = folders
    out = cli(project, env, "formats")
    assert out.returncode == 0, out.stderr
    rows = {line.split()[0]: line for line in out.stdout.splitlines() if line and not line.startswith("format files")}
    assert {"syslog", "nginx-error", "logcat", "shop", "audit"} <= set(rows)
    # The project's file replaces the user's format of the same name.
    assert "of this project" in rows["shop"] and str(project / "tessera.toml") in rows["shop"]
    assert "[" + str(project.parent / "config" / "tessera" / "formats.toml") + "]" in rows["audit"]


def test_a_format_by_name_mines_like_detection_and_user_formats_are_detected(folders):
    project, env = folders
    named = cli(project, env, "mine", "shop.log", "--format", "shop", "--json")
    auto = cli(project, env, "mine", "shop.log", "--json")
    assert named.returncode == 0 and auto.returncode == 0, named.stderr + auto.stderr
    # Detection tries the user's formats first: it chooses the project's layout by its name.
    assert "format     shop (the shop's layout of this project)" in auto.stderr
    first, second = json.loads(named.stdout), json.loads(auto.stdout)
    assert first["templates"] == second["templates"]
    assert [(row["text"], row["levels"]) for row in first["templates"]] == [("cart <NUM> saved",
                                                                             {"INFO": 10, "WARN": 20})]
    # A library layout by name in the API, and an unknown name refused.
    syslog = Format.of("syslog").request()
    assert (syslog["kind"], syslog["time_group"], syslog["ts_format"]) == ("regex", "time", "%b %e %H:%M:%S")
    result = tessera.mine(os.path.join(LOGS, "syslog.log"), format="syslog")
    assert result.runs[0].records == _core.inspect_sample(open(os.path.join(LOGS, "syslog.log"), "rb").read(),
                                                          syslog, 0)["records"] > 0
    with pytest.raises(ValueError, match="unknown format 'sislog'"):
        Format.of("sislog")
    bad = cli(project, env, "mine", "shop.log", "--format", "sislog")
    assert (bad.returncode, bad.stderr) == (2, "tessera: unknown format 'sislog': give auto, plain, json, regex or a "
                                               "name that `tessera formats` lists\n")


def test_the_levels_of_a_format_file_name_its_own_level_words(tmp_path, monkeypatch):
    # A site's severities and marks that the engine reads as no level by itself; a word it knows read another way.
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "none"))
    (tmp_path / "tessera.toml").write_text(
        "[formats.plant]\nregex = '^(?P<level>\\S+) (?P<message>.*)'\n"
        "levels = { FATAL = ['sev1', 'Sev0'], WARN = '#', ERROR = ['notice'] }\n")
    log = tmp_path / "plant.log"
    log.write_text("sev1 pump stopped\nSEV0 pump stopped\n# valve slow\nnotice valve slow\ninfo valve ok\n"
                   "sev2 valve ok\n")
    monkeypatch.chdir(tmp_path)
    fmt = Format.of("plant")
    assert fmt.request()["level_aliases"] == {"sev1": "FATAL", "sev0": "FATAL", "#": "WARN", "notice": "ERROR"}
    shown = _core.inspect_sample(log.read_bytes(), fmt.request(), 10)["shown"]
    assert [r["level"] for r in shown] == ["FATAL", "FATAL", "WARN", "ERROR", "INFO", None]
    # Detection tries the user's formats and keeps their level words.
    from tessera.detect import detect_format

    found = detect_format(log)
    assert (found.name, found.to_request()["level_aliases"]) == ("plant", fmt.request()["level_aliases"])


@pytest.mark.parametrize("text,message", [
    ("[formats.x]\nregex = '^(?P<msg>.*)'\n", "the regex needs a group named 'message'"),
    ("[formats.x]\nregex = '^(?P<message>.*'\n", "invalid regex"),
    ("[formats.x]\nregex = '^(?P<message>.*)'\ncolour = 3\n", "unknown key 'colour'"),
    ("[formats.x]\nregex = '^(?P<message>.*)'\nlevels = 3\n", "'levels' must be a table"),
    ("[formats.x]\nregex = '^(?P<message>.*)'\nlevels = { SEVERE = 'S' }\n", "unknown level 'SEVERE'"),
    ("[formats.x]\nregex = '^(?P<message>.*)'\nlevels = { WARN = [' '] }\n", "must be non-blank strings"),
    ("[formats.x]\nregex = '^(?P<message>.*)'\nlevels = { WARN = 'w', INFO = ['W'] }\n",
     "the level word 'W' is given for WARN and INFO"),
    ("[formats.json]\nregex = '^(?P<message>.*)'\n", "not one of auto, plain, json, regex"),
    ("[formats.x\n", "Expected ']'"),
])
def test_a_bad_format_file_is_refused_naming_the_file(tmp_path, monkeypatch, text, message):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "none"))
    (tmp_path / "tessera.toml").write_text(text)
    with pytest.raises(FormatFileError, match=message) as e:
        named_formats(str(tmp_path))
    assert str(e.value).startswith(str(tmp_path / "tessera.toml") + ": ")
