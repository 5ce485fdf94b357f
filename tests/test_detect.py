"""Recognising the format of a log from a sample: the layout chosen for each sample file, the messages it yields,
and mining with the detected format against mining with a format written by hand."""

import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from tessera import _core
from tessera.detect import LAYOUTS, SAMPLE_LINES, detect_format, detect_sample

from conftest import make_request

LOGS = os.path.join(os.path.dirname(__file__), "logs")


def rx(pattern, time="time", level="level", ts=None, multiline=False):
    return {"kind": "regex", "pattern": pattern, "message_group": "msg", "time_group": time,
            "level_group": level, "ts_format": ts, "multiline": multiline}


def js(message, time, level, join=False):
    return {"kind": "json", "message_keys": [message], "time_keys": [time], "level_keys": [level] if level else [],
            "join_unterminated": join, "ts_format": None, "multiline": False}


PLAIN = {"kind": "plain", "record_start": None, "ts_format": None, "multiline": False}

# file, expected layout, multi-line, the format a user would write by hand, and the first records it should give
# as (message, level); a level of ... means "not checked".
CASES = [
    ("syslog.log", "syslog", False,
     rx(r"^(?P<time>\w{3} +\d+ [\d:]+) LabSZ [^:]+: (?P<msg>.*)", level=None, ts="%b %e %H:%M:%S"),
     [("reverse mapping checking getaddrinfo for ns.example.net [173.234.31.186] failed - POSSIBLE BREAK-IN "
       "ATTEMPT!", None),
      ("Invalid user webmaster from 173.234.31.186", None)]),
    ("macos.log", "syslog-spaced", False,
     rx(r"^(?P<time>\w{3} +\d+ [\d:]+) \S+ [^:]+: (?P<msg>.*)", level=None, ts="%b %e %H:%M:%S"),
     [("IOThunderboltSwitch<0>(0x0)::listenerCallback - Thunderbolt HPD packet for route = 0x0 port = 11 unplug = 0",
       None),
      ("Thermal pressure state: 1 Memory pressure state: 0", None),
      ("Service exited with abnormal code: 1", None),
      ("Couldn't set selectedTextBackgroundColor from default ()", None),
      ("FA||Url||taskID[2019352994] dealloc", None),
      ("restart.", None)]),
    ("rfc5424.log", "rfc5424-syslog", False,
     rx(r"^<\d+>1 (?P<time>\S+) \S+ \S+ \S+ \S+ (?:-|(?:\[[^\]]*\])+) (?P<msg>.*)", level=None),
     [("'su root' failed for lonvick on /dev/pts/8", None), ("%% It's time to make the do-nuts.", None),
      ("An application event log entry", None)]),
    ("journal.log", "syslog-iso", False,
     rx(r"^(?P<time>\S+) host1 [^:]+: (?P<msg>.*)", level=None),
     [("Started Session 12 of user alice.", None), ("New session 12 of user alice.", None)]),
    ("journal.json", "json", False, js("MESSAGE", "__REALTIME_TIMESTAMP", "PRIORITY"),
     [("Started Session 12 of user alice.", "INFO"), ("New session 12 of user alice.", "INFO"),
      ("EXT4-fs (sda1): warning: mounting fs with errors", "WARN")]),
    ("java_trace.log", "java-logback", True,
     rx(r"^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) \[[^\]]+\] (?P<level>[A-Z]+) +\S+ - (?P<msg>.*)",
        multiline=True),
     [("Starting Application v1.4.2 on host1 with PID 4242", "INFO"),
      ("Started Application in 2.91 seconds", "INFO"),
      ("cart 991 loaded with 3 items", "DEBUG"),
      ("order 1201 failed\njava.lang.IllegalStateException: stock for item 77 is negative\n"
       "\tat com.example.shop.stock.Stock.reserve(Stock.java:88)\n"
       "\tat com.example.shop.web.OrderController.place(OrderController.java:41)\n"
       "\tat java.base/java.lang.Thread.run(Thread.java:833)\n"
       "Caused by: java.sql.SQLException: deadlock detected\n"
       "\tat org.postgresql.core.v3.QueryExecutorImpl.receiveErrorResponse(QueryExecutorImpl.java:2675)\n"
       "\t... 12 more", "ERROR"),
      ("cart 992 is empty", "WARN")]),
    ("python_trace.log", "python-logging", True,
     rx(r"^(?P<time>[\d-]+ [\d:,]+) - \S+ - (?P<level>\w+) - (?P<msg>.*)", multiline=True),
     [("worker 3 started", "INFO"), ("invoice 8812 sent to carol@example.com", "INFO"),
      ("slow query took 1504 ms", "WARN"),
      ("invoice 8813 failed\nTraceback (most recent call last):\n"
       "  File \"/srv/billing/worker.py\", line 88, in send\n    gateway.post(invoice)\n"
       "  File \"/srv/billing/gateway.py\", line 12, in post\n"
       "    raise TimeoutError(\"gateway did not answer\")\nTimeoutError: gateway did not answer", "ERROR")]),
    ("python_basic.log", "python-basic", True,
     rx(r"^(?P<level>[A-Z]+):[^:]+:(?P<msg>.*)", time=None, multiline=True),
     [("Starting new HTTPS connection (1): api.example.com:443", "INFO"),
      ('https://api.example.com:443 "GET /v1/items HTTP/1.1" 200 512', "DEBUG"),
      ("retrying request 3 of 5", "WARN"),
      ("sync of batch 77 failed\nTraceback (most recent call last):\n  File \"/app/sync.py\", line 40, in run\n"
       "    push(batch)\nKeyError: 'owner'", "ERROR")]),
    ("apache_access.log", "access-log", False,
     rx(r"^\S+ \S+ \S+ \[(?P<time>[^\]]+)\] (?P<msg>.*)", level=None, ts="%d/%b/%Y:%H:%M:%S %z"),
     [('"GET /apache_pb.gif HTTP/1.0" 200 2326 "http://www.example.com/start.html" '
       '"Mozilla/4.08 [en] (Win98; I ;Nav)"', None)]),
    ("apache_error.log", "apache-error", False,
     rx(r"^\[\w+ (?P<time>[^\]]+)\] \[[\w_]+:(?P<level>\w+)\] \[pid [\d:tid ]+\] (?P<msg>.*)",
        ts="%b %d %H:%M:%S.%f %Y"),
     [("[client 72.15.99.187] File does not exist: /usr/local/apache2/htdocs/favicon.ico", "ERROR"),
      ("AH00489: Apache/2.4.58 configured -- resuming normal operations", "INFO")]),
    ("nginx_error.log", "nginx-error", False,
     rx(r"^(?P<time>\S+ \S+) \[(?P<level>\w+)\] \d+#\d+: (?:\*\d+ )?(?P<msg>.*)", ts="%Y/%m/%d %H:%M:%S"),
     [('open() "/usr/share/nginx/html/favicon.ico" failed (2: No such file or directory), client: 10.0.0.5, '
       'server: localhost, request: "GET /favicon.ico HTTP/1.1", host: "localhost"', "ERROR"),
      ("an upstream response is buffered to a temporary file /var/cache/nginx/proxy_temp/1/00/0000000001 "
       "while reading upstream", "WARN")]),
    ("klog.log", "klog", False,
     rx(r"^[IWEF](?P<time>\d{4} [\d:.]+) +\d+ [^\]]+\] (?P<msg>.*)", level=None, ts="%m%d %H:%M:%S.%f"),
     [("Version: v1.29.2", "INFO"),
      ("attempting to acquire leader lease kube-system/kube-scheduler...", "INFO")]),
    ("logcat.log", "logcat", False,
     rx(r"^(?P<time>[\d-]+ [\d:.]+) +\d+ +\d+ [A-Z] [^:]*?\s*: (?P<msg>.*)", level=None,
        ts="%m-%d %H:%M:%S.%f"),
     [("Start proc 4242:com.example.app/u0a123 for activity com.example.app/.MainActivity", "INFO"),
      ("onCreate savedInstanceState=null", "DEBUG"),
      ("A connection to https://api.example.com/ was leaked", "WARN")]),
    ("go_log.log", "go-log", True,
     rx(r"^(?P<time>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (?P<msg>.*)", level=None, ts="%Y/%m/%d %H:%M:%S",
        multiline=True),
     [("server listening on :8080", None), ("GET /healthz 200 112us", None)]),
    ("logfmt.log", "logfmt", False,
     rx(r'^time="(?P<time>[^"]*)" level=(?P<level>\w+) (?P<msg>.*)'),
     [('msg="starting server" addr=":8080" version=1.4.2', "INFO"),
      ('msg="request handled" method=GET path=/api/items status=200 duration=3ms', "INFO"),
      ('msg="slow request" method=GET path=/api/report status=200 duration=2.4s', "WARN")]),
    ("pino.json", "json", False, js("msg", "time", "level"),
     [("server listening at http://0.0.0.0:3000", None), ("incoming request", None)]),
    ("docker.json", "json", False, js("log", "time", None, join=True),
     [("starting worker 3", None), ("a very long line that the runtime split into two pieces", None),
      ("job 77 done in 5 s", None)]),
    ("spring_boot.log", "spring-boot", True,
     rx(r"^(?P<time>\S+) +(?P<level>[A-Z]+) \d+ --- \[[^\]]+\] \S+ *: (?P<msg>.*)", multiline=True),
     [("Starting ShopApplication using Java 17.0.9 with PID 4242", "INFO"),
      ("Tomcat initialized with port 8080 (http)", "INFO"),
      ("spring.jpa.open-in-view is enabled by default", "WARN")]),
    ("dotnet_console.log", "dotnet-console", True,
     rx(r"^(?P<level>[a-z]{4}): (?P<msg>.*)", time=None, multiline=True),
     [("Microsoft.Hosting.Lifetime[14]\n      Now listening on: http://localhost:5000", "INFO"),
      ("Microsoft.Hosting.Lifetime[0]\n      Application started. Press Ctrl+C to shut down.", "INFO")]),
    ("serilog.log", "serilog", True,
     rx(r"^(?P<time>\S+ \S+ \S+) \[(?P<level>[A-Z]{3})\] (?P<msg>.*)", ts="%Y-%m-%d %H:%M:%S.%f %z",
        multiline=True),
     [("Starting web host", "INFO"), ("Hosting starting", "DEBUG"),
      ("Request starting HTTP/1.1 GET http://localhost:5000/api/orders", "INFO")]),
    ("nlog.log", "nlog", False,
     rx(r"^(?P<time>[^|]+)\|(?P<level>[^|]+)\|[^|]*\|(?P<msg>.*)"),
     [("Application starting", "INFO"), ("Opening connection to db-1", "DEBUG"), ("Query took 1503 ms", "WARN")]),
    ("zap.log", "zap-console", False,
     rx(r"^(?P<time>[^\t]+)\t(?P<level>[A-Z]+)\t[^\t]+\t(?P<msg>.*)"),
     [('server started\t{"addr": ":8080"}', "INFO"), ('query done\t{"rows": 12, "took": "3ms"}', "DEBUG")]),
    ("loguru.log", "loguru", False,
     rx(r"^(?P<time>\S+ \S+) \| (?P<level>\w+) *\| \S+ - (?P<msg>.*)"),
     [("service starting on port 8000", "INFO"), ("connected to db-1 in 12 ms", "DEBUG"),
      ("job 17 is late by 3 s", "WARN")]),
    ("hdfs.log", "hdfs", False,
     rx(r"^(?P<time>\d{6} \d{6}) \d+ (?P<level>[A-Z]+) [^:]+: (?P<msg>.*)", ts="%y%m%d %H%M%S"),
     [("PacketResponder 1 for block blk_38865049064139660 terminating", "INFO")]),
    # The library's layout reads the same time and level, but the inferred header also cuts off the request.
    ("openstack.log", "inferred", False,
     rx(r"^(?P<time>\S+ \S+) \d+ (?P<level>[A-Z]+) \S+ \[[^\]]*\] (?P<msg>.*)"),
     [("[instance: b9000564] VM Started (Lifecycle Event)", "INFO")]),
    ("hadoop.log", "iso-level-thread-component", False,
     rx(r"^(?P<time>\S+ \S+) (?P<level>[A-Z]+) \[[^\]]*\] [^:]+: (?P<msg>.*)"),
     [("Created MRAppMaster for application appattempt_1445144423722_0020_000001", "INFO"),
      ("Executing with tokens:", "INFO")]),
    ("gunicorn.log", "gunicorn", False,
     rx(r"^\[(?P<time>[^\]]+)\] \[\d+\] \[(?P<level>\w+)\] (?P<msg>.*)", ts="%Y-%m-%d %H:%M:%S %z"),
     [("Starting gunicorn 21.2.0", "INFO"), ("Listening at: http://0.0.0.0:8000 (4242)", "INFO")]),
    ("mixed_garbage.log", "iso-level", False,
     rx(r"^(?P<time>\S+Z) (?P<level>[A-Za-z]+) (?P<msg>.*)"),
     [("cache warmed with 1200 keys", "INFO"), ("cache hit for key user:17", "DEBUG"),
      ("cache miss rate 0.42 above threshold", "WARN"), ("cache node 3 unreachable", "ERROR"),
      ("cache hit for key user:18", "INFO"), ("cache cluster lost quorum", "FATAL")]),
    ("inferred.log", "inferred", False,
     rx(r"^(?P<time>\S+ \S+) \([^)]*\) (?P<level>[A-Z]+): (?P<msg>.*)", ts="%Y.%m.%d %H:%M:%S.%f"),
     [("picked job 17 from queue main", "INFO"), ("picked job 18 from queue main", "INFO"),
      ("job 17 retried 2 times", "WARN")]),
    ("logcat_brief.log", "logcat-brief", False,
     rx(r"^[A-Z]/[^(]+\( *\d+\): (?P<msg>.*)", time=None, level=None),
     [("Start proc 4242:com.example.app/u0a123 for activity com.example.app/.MainActivity", "INFO"),
      ("onCreate savedInstanceState=null", "DEBUG")]),
    ("serilog_console.log", "serilog-console", True,
     rx(r"^\[(?P<time>[\d:]+) (?P<level>[A-Z]+)\] (?P<msg>.*)", ts="%H:%M:%S", multiline=True),
     [("Starting web host", "INFO"), ("Hosting starting", "DEBUG")]),
    ("log4j_ttcc.log", "log4j-ttcc", True,
     rx(r"^\d+ \[[^\]]+\] (?P<level>[A-Z]+) \S+ +- (?P<msg>.*)", time=None, multiline=True),
     [("application starting", "INFO"), ("pool created with 10 connections", "DEBUG"),
      ("job 17 is late by 3 s", "WARN"),
      ("job 18 failed\njava.io.IOException: connection reset\n\tat com.example.jobs.Runner.run(Runner.java:51)",
       "ERROR")]),
    ("winston.log", "level-message", False,
     rx(r"^(?P<level>[a-z]+): (?P<msg>.*)", time=None),
     [("server listening on port 3000", "INFO"), ("GET /api/items 200 12ms", "INFO"),
      ("GET /api/report 200 2400ms is slow", "WARN")]),
    ("iso_level_thread.log", "iso-level-thread", False,
     rx(r"^(?P<time>\S+) (?P<level>[A-Z]+) \[[^\]]+\] (?P<msg>.*)"),
     [("scheduled job cleanup finished in 676ms removed 12 entries", "INFO")]),
    ("iso_level_component.log", "iso-level-component", False,
     rx(r"^(?P<time>\S+ \S+) (?P<level>[A-Z]+) +[\w.]+: (?P<msg>.*)"),
     [("jetty-9.4.53 started", "INFO"), ("Started ServerConnector on port 8080", "INFO")]),
    ("level_iso.log", "level-iso", False,
     rx(r"^\[(?P<level>[A-Z]+)\] (?P<time>\S+) (?P<msg>.*)"),
     [("build started for branch main", "INFO"), ("compiled 212 files in 4.8 s", "INFO"),
      ("3 deprecated calls found", "WARN")]),
    ("iso_time.log", "iso-time", False,
     rx(r"^(?P<time>\S+) (?P<msg>.*)", level=None),
     [("backup of volume data-1 started", None)]),
    ("freetext.log", "plain", False, PLAIN,
     [("The quick brown fox jumps over the lazy dog.", None)]),
]


def records(path, fmt, keep=50):
    with open(path, "rb") as f:
        return _core.inspect_sample(f.read(), fmt, keep)


@pytest.mark.parametrize("name,layout,multiline,hand,expected", CASES, ids=[c[0] for c in CASES])
def test_detection_chooses_the_layout_and_yields_the_messages(name, layout, multiline, hand, expected):
    path = os.path.join(LOGS, name)
    found = detect_format(path)
    assert (found.name, found.multiline) == (layout, multiline)
    fmt = found.to_request()
    if fmt["kind"] == "regex":
        assert fmt["message_group"] == "message"
    report = records(path, fmt)
    shown = [(r["message"], r["level"]) for r in report["shown"]]
    assert shown[: len(expected)] == expected
    # Every record the header explains has its time read.
    if fmt["kind"] != "plain" and (fmt.get("time_group") or fmt.get("time_keys")):
        assert all(r["time"] is not None for r in report["shown"])


@pytest.mark.parametrize("name,layout,multiline,hand,expected", CASES, ids=[c[0] for c in CASES])
def test_mining_with_the_detected_format_equals_mining_with_the_hand_written_one(name, layout, multiline, hand,
                                                                                 expected):
    path = os.path.join(LOGS, name)

    def mine(fmt):
        result = _core.mine(make_request([[path]], format=fmt))
        t = result["templates"]
        return sorted(zip(t["texts"], t["runs"][0]["counts"])), result["runs"][0]["records"]

    auto = mine(detect_format(path).to_request())
    assert auto == mine(hand)
    # Mining raw lines puts the header into the templates: detection changes the result wherever there is a header.
    if layout != "plain":
        assert auto != mine(PLAIN)


def corpus_lines():
    lines = []
    paths = [os.path.join(LOGS, name) for name in sorted(os.listdir(LOGS))]
    paths += [os.path.join(LOGS, "layouts", name) for name in sorted(os.listdir(os.path.join(LOGS, "layouts")))]
    for path in paths:
        if not path.endswith((".log", ".json")) or os.path.isdir(path) or path.endswith("expected.json"):
            continue
        with open(path, encoding="utf-8") as f:
            lines += [ln for ln in f.read().splitlines() if ln.strip()]
    return lines


@pytest.mark.parametrize("layout", LAYOUTS, ids=[layout.name for layout in LAYOUTS])
def test_every_layout_compiles_in_the_engine_and_matches_the_lines_python_matches(layout):
    lines = corpus_lines() + ["", "Dec  1 00:00:00 h p: x", "INFO: x", "<1>1 - - - - - - x", "ünïcode 2024"]
    time_group, level_group = layout.groups()
    expected = [ln for ln in lines if layout.regex.match(ln)]
    for ts in layout.ts_formats:
        fmt = {"kind": "regex", "pattern": layout.pattern, "message_group": "message", "time_group": time_group,
               "level_group": level_group, "ts_format": ts, "multiline": False}
        report = _core.inspect_sample("\n".join(lines).encode(), fmt, len(lines))
        assert report["records"] == len(expected)
        assert [r["message"] for r in report["shown"]] == [layout.regex.match(ln).group("message") or ""
                                                           for ln in expected]


def test_compressed_files_are_sampled_through_their_decoder(tmp_path):
    src = os.path.join(LOGS, "java_trace.log")
    data = open(src, "rb").read()
    gz = tmp_path / "a.log.gz"
    gz.write_bytes(gzip.compress(data))
    paths = [gz]
    if shutil.which("zstd"):
        zst = tmp_path / "a.log.zst"
        subprocess.run(["zstd", "-q", "-o", str(zst), src], check=True)
        paths.append(zst)
    plain = detect_format(src).to_request()
    for path in paths:
        found = detect_format(path)
        assert (found.name, found.to_request()) == ("java-logback", plain)


def test_no_clear_majority_falls_back_to_plain(write_log):
    half = "".join(f"2024-03-01T10:00:{i:02}Z INFO job {i} done\nfree text line number {i}\n" for i in range(20))
    for text in ["", "\n\n", half, open(os.path.join(LOGS, "freetext.log")).read()]:
        found = detect_format(write_log(text))
        assert found.to_request() == PLAIN
        assert "plain" in found.describe()


def test_continuation_lines_need_a_record_before_them(write_log):
    # Indented lines only count as continuations after a header; a file of mostly indented text is not a log with
    # a header, even if one line looks like one.
    text = "INFO: config follows\n" + "".join(f"    key{i} = {i}\n" for i in range(40))
    assert detect_format(write_log(text)).name == "plain"
    # A few garbage lines inside the records do not make them multi-line: they are not continuations.
    lines = [f"2024-03-01 10:00:{i:02},000 - app - INFO - step {i}" for i in range(30)]
    lines[10:10] = ["#### checkpoint ####"]
    found = detect_format(write_log("\n".join(lines) + "\n"))
    assert (found.name, found.multiline, found.explained, found.lines) == ("python-logging", False, 30, 31)


def test_only_the_sample_is_read(write_log):
    # The first lines decide: what comes after the sample does not change the choice.
    head = "".join(f"Dec 10 07:07:{i % 60:02} host sshd[{i}]: session {i} opened\n" for i in range(SAMPLE_LINES))
    tail = "".join(f'{{"msg": "event {i}"}}\n' for i in range(3 * SAMPLE_LINES))
    found = detect_format(write_log(head + tail))
    assert (found.name, found.lines, found.share) == ("syslog", SAMPLE_LINES, 1.0)


def test_ties_go_to_the_layout_that_reads_the_most(write_log):
    # An nginx error line is also a Go log line (date, time, message): both explain everything, the more specific
    # one wins.
    data = open(os.path.join(LOGS, "nginx_error.log"), "rb").read()
    assert detect_sample(data).name == "nginx-error"
    assert detect_sample(data, layouts=[layout for layout in LAYOUTS if layout.name == "go-log"]).name != "go-log"
    # Go's layout explains these lines too but leaves the level in the message: the inferred header reads it.
    path = write_log("2024/03/01 10:00:00 INFO  [db] opened pool\n2024/03/01 10:00:01 ERROR [db] pool exhausted\n"
                     "2024/03/01 10:00:02 WARN  [api] slow\n")
    found = detect_format(path)
    assert found.name == "inferred"
    shown = records(path, found.to_request())["shown"]
    assert [(r["message"], r["level"], r["time"] is not None) for r in shown] == [
        ("opened pool", "INFO", True), ("pool exhausted", "ERROR", True), ("slow", "WARN", True)]


def run_cli(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.dirname(__file__), "..", "python"),
                                         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120,
                          env=env)


@pytest.mark.parametrize("name", ["java_trace.log", "logfmt.log", "docker.json", "freetext.log"])
def test_cli_shows_the_format_and_how_to_pass_it(name):
    path = os.path.join(LOGS, name)
    auto = run_cli("mine", path, "--json")
    assert auto.returncode == 0, auto.stderr
    found = detect_format(path)
    assert f"format     {found.name}" in auto.stderr
    if found.kind != "plain":
        assert f"{found.share:.1%} of {found.lines:,} sample lines" in auto.stderr
    explicit = re.search(r"to skip detection: (.*)", auto.stderr).group(1)
    again = run_cli("mine", path, "--json", *shlex.split(explicit))
    assert again.returncode == 0, again.stderr
    # Same records and templates; only the timings differ.
    first, second = json.loads(auto.stdout), json.loads(again.stdout)
    assert (second["runs"], second["templates"]) == (first["runs"], first["templates"])
    assert "format " not in again.stderr
