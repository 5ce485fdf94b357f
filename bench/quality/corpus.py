"""A labelled development corpus for template mining, written for this project.

Every system below is a list of logging format strings, the way a program writes its messages: literal text with
fields in braces. A line is made by filling each field with a value of its kind, so the ground truth of every line
is known by construction: its template is the format with every field read as "<*>" (the log's own separators
kept: `uid={int}` is `uid=<*>`, `({word})` is `(<*>)`), and its variables are the values that were filled in.

Kinds of fields (`{kind}`), each filled with realistic variety:

    int small big neg float pct size dur port pid  numbers, sizes with units, durations with units
    appid container                                Hadoop-style application and container ids
    ip ipport host hostport url mac email          addresses
    path rpath file class method thread            files and code
    hex hex0x hash uuid blk reqid                  identifiers
    date time ts isots clfdate logtime epoch       dates and times (one field even when it holds spaces)
    user word name state words                     words; `words` is a run of one to four words
    code status verb                               small sets that are still variables (HTTP codes, verbs)
    kv                                             a key=value list of varying length

`{a|b|c}` is a constant with a few values: the format is expanded into one template per value, as a program
that logs `"connection " + ("opened" if ok else "closed")` has two templates.

The systems are split in two halves: `TUNED` may be looked at while choosing settings, `HELD_OUT` never; the
benchmark reports both. `hand/` holds small hand-labelled samples (template, tab, line) from other programs.

Usage as a module: `systems()` gives {name: [(line, template), ...]}; `python3 corpus.py DIR` writes one `.log`
and one `.tsv` (template, tab, line) per system into DIR.
"""

from __future__ import annotations

import os
import random
import re
import string
import sys
from collections.abc import Callable

FIELD = re.compile(r"\{([a-z0-9|_ .:/=-]+)\}")

# ---------------------------------------------------------------------------------------------------------------
# Values of each kind of field

WORDS = tuple("alpha beta gamma delta omega sigma kappa lambda theta zeta orion vega lyra draco atlas titan apollo "
               "mercury venus mars jupiter saturn neptune pluto cedar maple birch willow aspen spruce hazel ember "
               "frost storm river stone cloud harbor summit valley canyon meadow".split())
USERS = tuple("root admin oracle postgres test guest ubuntu deploy jenkins git backup www-data nobody mysql alice "
         "bob carol dave erin mallory operator support svc_ci build01 j.smith".split())
HOSTS = ("node", "web", "db", "cache", "worker", "gw", "edge", "batch", "kafka", "rack")
DOMAINS = ("example.com", "corp.local", "internal", "svc.cluster.local", "lab.net")
EXTS = ("log", "txt", "conf", "jar", "so", "dat", "json", "tmp", "gz", "db")
PKGS = ("org.acme", "com.shop", "io.flux", "net.relay", "org.store")
STATES = ("RUNNING", "PENDING", "FAILED", "SUCCEEDED", "KILLED", "NEW", "ACCEPTED", "idle", "busy")
UNITS = ("ms", "s", "us", "ns", "m")
SIZE_UNITS = ("B", "KB", "MB", "GB", "KiB", "MiB", "k", "M")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
VERBS = ("GET", "POST", "PUT", "DELETE", "HEAD", "PATCH")
STATUS = ("200", "201", "204", "301", "302", "304", "400", "401", "403", "404", "500", "502", "503")


def _host(r: random.Random) -> str:
    h = f"{r.choice(HOSTS)}{r.randint(1, 64)}"
    return h if r.random() < 0.5 else f"{h}.{r.choice(DOMAINS)}"


def _ip(r: random.Random) -> str:
    return ".".join(str(r.choice((10, 172, 192, r.randint(1, 254))) if i == 0 else r.randint(0, 255))
                    for i in range(4))


def _path(r: random.Random) -> str:
    parts = [r.choice(WORDS + ("var", "usr", "opt", "data", "tmp", "etc", "home", "srv")) for _ in range(r.randint(1, 5))]
    tail = f"{r.choice(WORDS)}{r.choice(('', '_' + str(r.randint(0, 999))))}.{r.choice(EXTS)}"
    return "/" + "/".join(parts + [tail]) if r.random() < 0.8 else "/" + "/".join(parts)


def _words(r: random.Random) -> str:
    return " ".join(r.choice(WORDS) for _ in range(r.choice((1, 1, 1, 2, 2, 3, 4))))


def _date(r: random.Random) -> str:
    return f"{r.randint(2015, 2026)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"


def _time(r: random.Random) -> str:
    return f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d}"


def _dur(r: random.Random) -> str:
    unit = r.choice(UNITS)
    value = r.choice((str(r.randint(0, 999)), f"{r.random() * 100:.{r.randint(1, 3)}f}"))
    return value + unit


def _kv(r: random.Random) -> str:
    keys = ("id", "shard", "retry", "lag", "size", "mode", "zone", "seq")
    chosen = r.sample(keys, r.randint(1, 4))
    return " ".join(f"{k}={r.choice((str(r.randint(0, 9999)), r.choice(WORDS)))}" for k in chosen)


KINDS: dict[str, Callable[[random.Random], str]] = {
    "int": lambda r: str(r.choice((r.randint(0, 9), r.randint(10, 999), r.randint(1000, 99999)))),
    "small": lambda r: str(r.randint(0, 15)),
    "big": lambda r: str(r.randint(10**6, 10**12)),
    "neg": lambda r: str(r.randint(-(10**18), 10**18)),
    "float": lambda r: f"{r.random() * 1000:.{r.randint(1, 4)}f}",
    "pct": lambda r: f"{r.random() * 100:.1f}%",
    "size": lambda r: f"{r.randint(1, 4096)}{r.choice(SIZE_UNITS)}",
    "dur": _dur,
    "port": lambda r: str(r.randint(1, 65535)),
    "pid": lambda r: str(r.randint(100, 65000)),
    "ip": _ip,
    "ipport": lambda r: f"{_ip(r)}:{r.randint(1, 65535)}",
    "host": _host,
    "hostport": lambda r: f"{_host(r)}:{r.randint(1, 65535)}",
    "url": lambda r: f"{r.choice(('http', 'https'))}://{_host(r)}{_path(r)}",
    "mac": lambda r: ":".join(f"{r.randint(0, 255):02x}" for _ in range(6)),
    "email": lambda r: f"{r.choice(USERS).replace('_', '.')}@{r.choice(DOMAINS)}",
    "path": _path,
    "rpath": lambda r: "/".join(r.choice(WORDS) for _ in range(r.randint(1, 3))) + f".{r.choice(EXTS)}",
    "file": lambda r: f"{r.choice(WORDS)}_{r.randint(0, 99)}.{r.choice(EXTS)}",
    "class": lambda r: f"{r.choice(PKGS)}.{r.choice(WORDS)}.{r.choice(WORDS).capitalize()}{r.choice(('Service', 'Handler', 'Manager', ''))}",
    "method": lambda r: f"{r.choice(WORDS)}{r.choice(WORDS).capitalize()}",
    "thread": lambda r: r.choice((f"pool-{r.randint(1, 9)}-thread-{r.randint(1, 64)}", f"worker-{r.randint(0, 31)}",
                                  "main", f"IPC Server handler {r.randint(0, 40)}")),
    "hex": lambda r: "".join(r.choice("0123456789abcdef") for _ in range(r.choice((6, 8, 12, 16)))),
    "hex0x": lambda r: "0x" + "".join(r.choice("0123456789abcdef") for _ in range(r.choice((4, 8, 16)))),
    "hash": lambda r: "".join(r.choice("0123456789abcdef") for _ in range(40)),
    "uuid": lambda r: "-".join("".join(r.choice("0123456789abcdef") for _ in range(n)) for n in (8, 4, 4, 4, 12)),
    "blk": lambda r: f"blk_{r.choice(('', '-'))}{r.randint(10**17, 10**19)}",
    "appid": lambda r: f"application_{r.randint(10**12, 10**13)}_{r.randint(1, 9999):04d}",
    "container": lambda r: f"container_{r.randint(10**12, 10**13)}_{r.randint(1, 99):04d}_01_{r.randint(1, 999999):06d}",
    "reqid": lambda r: "req-" + "".join(r.choice(string.ascii_lowercase + string.digits) for _ in range(10)),
    "date": _date,
    "time": _time,
    "ts": lambda r: f"{_date(r)} {_time(r)}",
    "isots": lambda r: f"{_date(r)}T{_time(r)}.{r.randint(0, 999):03d}Z",
    "clfdate": lambda r: f"{r.randint(1, 28):02d}/{r.choice(MONTHS)}/{r.randint(2015, 2026)}:{_time(r)} {r.choice(('+0000', '-0700', '+0530'))}",
    "logtime": lambda r: f"{r.randint(1, 28)} {r.choice(MONTHS)} {r.randint(2015, 2026)} {_time(r)}.{r.randint(0, 999):03d}",
    "epoch": lambda r: str(r.randint(1_500_000_000, 1_800_000_000)),
    "user": lambda r: r.choice(USERS),
    "word": lambda r: r.choice(WORDS),
    "name": lambda r: f"{r.choice(WORDS)}-{r.choice(WORDS)}",
    "state": lambda r: r.choice(STATES),
    "words": _words,
    "code": lambda r: str(r.randint(1, 255)),
    "status": lambda r: r.choice(STATUS),
    "verb": lambda r: r.choice(VERBS),
    "kv": _kv,
}

# ---------------------------------------------------------------------------------------------------------------
# The systems: logging format strings, most frequent shapes first (the order sets a skewed frequency).

SYSTEMS: dict[str, list[str]] = {
    # -- storage
    "blockstore": [
        "Receiving block {blk} src: /{ipport} dest: /{ipport}",
        "Received block {blk} of size {big} from /{ip}",
        "PacketResponder {small} for block {blk} {terminating|exiting}",
        "BLOCK* NameSystem.addStoredBlock: blockMap updated: {ipport} is added to {blk} size {big}",
        "BLOCK* NameSystem.allocateBlock: {path}. {blk}",
        "Deleting block {blk} file {path}",
        "Verification succeeded for {blk}",
        "{ipport}:Served block {blk} to /{ip}",
        "{ipport}:Got exception while serving {blk} to /{ip}:",
        "BLOCK* ask {ipport} to delete {blk}",
        "Unexpected error trying to delete block {blk}. BlockInfo not found in volumeMap.",
        "writeBlock {blk} received exception java.io.IOException: Connection reset by peer",
        "Changing block file offset of block {blk} from {big} to {big} meta file offset to {int}",
        "BLOCK* NameSystem.delete: {blk} is added to invalidSet of {ipport}",
    ],
    # -- compute scheduler
    "scheduler": [
        "Assigned container {container} of capacity <memory:{int}, vCores:{small}> on host {hostport}",
        "{container} Container Transitioned from {ACQUIRED|RUNNING} to {RUNNING|COMPLETED}",
        "Released container {container} of capacity <memory:{int}, vCores:{small}> on host {hostport}, which currently has {small} containers",
        "Application {appid} State change from {NEW_SAVING|SUBMITTED|ACCEPTED} to {SUBMITTED|ACCEPTED|RUNNING}",
        "Null container completed...",
        "Storing application with id {appid}",
        "Registering app attempt : appattempt_{big}_{int}_{small}",
        "Heartbeat from node {host} took {dur} ({int} containers reported)",
        "Queue {word} usage {pct} of capacity, {int} pending apps",
        "Scheduling job {uuid} for user {user} in queue root.{word}",
        "Job {uuid} preempted {int} tasks to free {size}",
        "Not enough resources on {host}: requested {size}, available {size}",
    ],
    # -- web server (error log)
    "webserver": [
        "jk2_init() Found child {pid} in scoreboard slot {small}",
        "workerEnv.init() ok {path}",
        "mod_jk child workerEnv in error state {small}",
        "[client {ip}] Directory index forbidden by rule: {path}",
        "[client {ip}] File does not exist: {path}",
        "[client {ip}] script not found or unable to stat: {path}",
        "Can't find child {pid} in scoreboard",
        "child {pid} exited with status {code}, restarting",
        "caught SIGTERM, shutting down",
        "Digest: generating secret for digest authentication ...",
        "server reached MaxClients setting, consider raising the MaxClients setting",
        "[client {ip}] request failed: URI too long (longer than {int})",
    ],
    # -- ssh / auth
    "sshauth": [
        "Failed password for {user} from {ip} port {port} ssh2",
        "Failed password for invalid user {words} from {ip} port {port} ssh2",
        "Invalid user {words} from {ip}",
        "Accepted publickey for {user} from {ip} port {port} ssh2: RSA SHA256:{hash}",
        "pam_unix(sshd:session): session {opened|closed} for user {user} by (uid={int})",
        "pam_unix(sshd:auth): authentication failure; logname= uid={int} euid={int} tty=ssh ruser= rhost={ip} user={user}",
        "Received disconnect from {ip} port {port}:{small}: Bye Bye [preauth]",
        "Connection closed by {ip} port {port} [preauth]",
        "reverse mapping checking getaddrinfo for {host} [{ip}] failed - POSSIBLE BREAK-IN ATTEMPT!",
        "error: maximum authentication attempts exceeded for {user} from {ip} port {port} ssh2 [preauth]",
        "PAM {small} more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost={ip}",
        "Disconnecting: Too many authentication failures [preauth]",
        "Did not receive identification string from {ip}",
    ],
    # -- kernel
    "kernel": [
        "CPU{small}: Core temperature above threshold, cpu clock throttled (total events = {int})",
        "usb {small}-{small}: new high-speed USB device number {small} using xhci_hcd",
        "EXT4-fs ({name}): mounted filesystem with ordered data mode. Opts: (null)",
        "e1000e {hex}:00:{small}.0 eth{small}: NIC Link is Up {int} Mbps Full Duplex, Flow Control: Rx/Tx",
        "Out of memory: Killed process {pid} ({word}) total-vm:{int}kB, anon-rss:{int}kB, file-rss:{int}kB",
        "audit: type={int} audit({epoch}.{int}:{int}): apparmor=\"{DENIED|ALLOWED}\" operation=\"open\" profile=\"{word}\" name=\"{path}\" pid={pid}",
        "TCP: request_sock_TCP: Possible SYN flooding on port {port}. Sending cookies.",
        "nf_conntrack: table full, dropping packet",
        "{word}[{pid}]: segfault at {hex} ip {hex0x} sp {hex0x} error {small} in {file}[{hex}+{hex}]",
        "ACPI: Power Button [PWRF]",
        "md: raid{small} personality registered for level {small}",
        "sd {small}:0:0:0: [sd{word}] {big} 512-byte logical blocks: ({size})",
    ],
    # -- database
    "database": [
        "duration: {float} ms  statement: SELECT * FROM {word} WHERE id = {int}",
        "checkpoint starting: {time|xlog|immediate force wait}",
        "checkpoint complete: wrote {int} buffers ({pct}); {small} WAL file(s) added, {small} removed, {small} recycled; write={float} s, sync={float} s, total={float} s",
        "automatic vacuum of table \"{word}.public.{word}\": index scans: {small}",
        "connection received: host={ip} port={port}",
        "connection authorized: user={user} database={word}",
        "disconnection: session time: {small}:{small}:{float} user={user} database={word} host={ip} port={port}",
        "could not receive data from client: Connection reset by peer",
        "relation \"{word}\" does not exist at character {int}",
        "deadlock detected",
        "Process {pid} waits for ShareLock on transaction {big}; blocked by process {pid}.",
        "temporary file: path \"{path}\", size {big}",
        "canceling statement due to statement timeout",
    ],
    # -- mobile
    "mobile": [
        "onStandStepChanged {int}",
        "onExtend:{epoch} {int} {small} {small}",
        "getTodayTotalDetailSteps = {epoch}##{int}##{int}##{int}##{int}##{big}",
        "setTodayTotalDetailSteps={epoch}##{int}##{int}##{int}##{int}##{big}",
        "REPORT : {int} {int} {int} {float}",
        "processHandleBroadcastAction action:android.intent.action.{SCREEN_ON|SCREEN_OFF|TIME_TICK}",
        "flush sensor data",
        "onReceive action: android.intent.action.{SCREEN_ON|SCREEN_OFF}",
        "Acquiring wakelock {name} timeout={dur}",
        "ActivityManager: Start proc {pid}:{class}/u0a{int} for activity {class}",
        "WindowManager: Focus changed to Window{{hex} u0 {class}}",
        "BatteryService: level={small} scale=100 temperature={int} voltage={int}",
    ],
    # -- proxy
    "proxy": [
        "{hostport} open through proxy {hostport} HTTPS",
        "{hostport} close, {int} bytes ({size}) sent, {int} bytes ({size}) received, lifetime {time}",
        "{hostport} error : Could not connect through proxy {hostport} - Proxy closed the connection unexpectedly.",
        "{hostport} open through proxy {hostport} SOCKS5",
        "Upstream {ipport} marked {down|up} after {small} failed checks",
        "{verb} {url} {status} {dur} upstream={ipport}",
        "Client {ipport} disconnected before response (sent {size})",
        "Cache {HIT|MISS} for {url}",
        "Resolved {host} to {ip} in {dur}",
        "Connection pool for {hostport} exhausted ({small}/{small} in use)",
    ],
    # -- JVM application
    "jvmapp": [
        "Started {class} in {float} seconds (JVM running for {float})",
        "HikariPool-{small} - Connection {class}@{hex} marked as broken because of SQLSTATE({int}), ErrorCode({int})",
        "Completed initialization in {int} ms",
        "Exception in thread \"{thread}\" java.lang.{NullPointerException|IllegalStateException}: {words}",
        "Request {reqid} handled by {class}.{method}() in {dur}",
        "Cache '{word}' evicted {int} entries (max {int})",
        "GC pause (G1 Evacuation Pause) (young) {size}->{size}({size}), {float} secs",
        "Tomcat started on port(s): {port} (http) with context path ''",
        "Mapped \"{[/{rpath}],methods=[GET]}\" onto public {class}.{method}()",
        "Retrying {method} after {dur} (attempt {small} of {small})",
        "Scheduled task {method} threw: java.io.IOException: {words}",
    ],
    # -- cloud compute
    "cloudcompute": [
        "{ip} \"{verb} /v2/{hash}/servers/detail HTTP/1.1\" status: {status} len: {int} time: {float}",
        "[instance: {uuid}] Instance {spawned|destroyed|rebooted} successfully.",
        "[instance: {uuid}] Took {float} seconds to {spawn|destroy|build} the instance on the hypervisor.",
        "[instance: {uuid}] VM {Started|Stopped|Paused|Resumed} (Lifecycle Event)",
        "Compute_service record updated for {host}:{host}",
        "Final resource view: name={host} phys_ram={int}MB used_ram={int}MB phys_disk={int}GB used_disk={int}GB total_vcpus={small} used_vcpus={small} pci_stats=[]",
        "[instance: {uuid}] Claim successful",
        "[req-{uuid} {hash} {hash} - - -] Image {uuid} at ({path}): checking",
        "Unable to connect to AMQP server on {ipport} after {small} tries: {words}",
        "Auditing locally available compute resources for node {host}",
    ],
    # -- coordination service
    "coordinator": [
        "Accepted socket connection from /{ipport}",
        "Client attempting to establish new session at /{ipport}",
        "Established session {hex0x} with negotiated timeout {int} for client /{ipport}",
        "Closed socket connection for client /{ipport} which had sessionid {hex0x}",
        "Expiring session {hex0x}, timeout of {int}ms exceeded",
        "Processed session termination for sessionid: {hex0x}",
        "caught end of stream exception",
        "Notification: {small} (message format version), {small} (n.leader), {hex0x} (n.zxid), {hex0x} (n.round), {LOOKING|FOLLOWING|LEADING} (n.state), {small} (n.sid), {hex0x} (n.peerEPoch), {LOOKING|FOLLOWING} (my state)",
        "Cannot open channel to {small} at election address /{ipport}",
        "Snapshotting: {hex0x} to {path}",
    ],
    # -- supercomputer RAS
    "rasevents": [
        "instruction cache parity error corrected",
        "generating core.{int}",
        "{int} double-hummer alignment exceptions",
        "CE sym {small}, at {hex0x}, mask {hex0x}",
        "data TLB error interrupt",
        "ciod: failed to read message prefix on control stream (CioStream socket to {ipport}",
        "ciod: LOGIN chdir({path}) failed: No such file or directory",
        "total of {int} ddr error(s) detected and corrected",
        "rts: kernel terminated for reason {int}rts: bad message header: invalid cpu, type={int}, cpu={int}, index={int}, total={int}",
        "machine check interrupt (bit={hex0x}): L2 dcache unit data parity error",
        "Lustre mount FAILED : {name} : point {path}",
        "idoproxydb hit ASSERT condition: ASSERT expression={int} Source file={file} Source line={int} Function=int {method}()",
    ],
    # ---- held-out systems from here on
    "accesslog": [
        "{ip} - - [{clfdate}] \"{verb} {path} HTTP/1.1\" {status} {int} \"-\" \"Mozilla/5.0\"",
        "{ip} - {user} [{clfdate}] \"{verb} {path}?id={int} HTTP/1.1\" {status} {int}",
        "upstream timed out (110: Connection timed out) while reading response header from upstream, client: {ip}, server: {host}, request: \"{verb} {path} HTTP/1.1\", upstream: \"{url}\"",
        "{small}#{small}: *{int} open() \"{path}\" failed (2: No such file or directory), client: {ip}, server: {host}",
        "signal process started",
        "using the \"epoll\" event method",
        "worker process {pid} exited on signal {small}",
    ],
    "sqlserver": [
        "Aborted connection {int} to db: '{word}' user: '{user}' host: '{ip}' (Got timeout reading communication packets)",
        "InnoDB: Buffer pool(s) load completed at {ts}",
        "Slave SQL for channel '': Error '{words}' on query. Default database: '{word}'. Query: '{words}', Error_code: {int}",
        "Access denied for user '{user}'@'{ip}' (using password: {YES|NO})",
        "Query_time: {float}  Lock_time: {float} Rows_sent: {int}  Rows_examined: {int}",
        "InnoDB: page_cleaner: 1000ms intended loop took {int}ms. The settings might not be optimal.",
        "Starting crash recovery...",
        "Crash recovery finished.",
        "Table '{word}.{word}' is marked as crashed and should be repaired",
    ],
    "mailserver": [
        "{hex}: from=<{email}>, size={int}, nrcpt={small} (queue active)",
        "{hex}: to=<{email}>, relay={host}[{ip}]:{port}, delay={float}, delays={float}/{float}/{float}/{float}, dsn=2.0.0, status=sent (250 2.0.0 OK {epoch})",
        "{hex}: removed",
        "connect from {host}[{ip}]",
        "disconnect from {host}[{ip}] ehlo={small} mail={small} rcpt={small} data={small} quit={small} commands={small}",
        "warning: hostname {host} does not resolve to address {ip}: Name or service not known",
        "NOQUEUE: reject: RCPT from {host}[{ip}]: 554 5.7.1 <{email}>: Relay access denied; from=<{email}> to=<{email}> proto=ESMTP helo=<{host}>",
        "lost connection after {AUTH|CONNECT|EHLO} from {host}[{ip}]",
    ],
    "dhcpnet": [
        "DHCPREQUEST for {ip} from {mac} via eth{small}",
        "DHCPACK on {ip} to {mac} ({host}) via eth{small}",
        "DHCPDISCOVER from {mac} via eth{small}",
        "DHCPOFFER on {ip} to {mac} via eth{small}",
        "DHCPRELEASE of {ip} from {mac} via eth{small} (found)",
        "Interface eth{small} link {up|down}",
        "bound to {ip} -- renewal in {int} seconds.",
        "ARP: {ip} moved from {mac} to {mac}",
    ],
    "kubelet": [
        "\"SyncLoop (PLEG): event for pod\" pod=\"{word}/{name}-{hex}\" event={kv}",
        "\"Killing container with a grace period\" pod=\"{word}/{name}\" containerName=\"{word}\" gracePeriod={small}",
        "Error syncing pod {uuid} (\"{name}_{word}({uuid})\"), skipping: failed to \"StartContainer\" for \"{word}\" with CrashLoopBackOff: \"back-off {dur} restarting failed container\"",
        "\"Probe failed\" probeType=\"{Readiness|Liveness}\" pod=\"{word}/{name}\" output=\"Get \\\"http://{ipport}/healthz\\\": context deadline exceeded\"",
        "Volume detached for volume \"{name}\" (UniqueName: \"kubernetes.io/secret/{uuid}-{name}\") on node \"{host}\" DevicePath \"\"",
        "Image garbage collection succeeded, freed {size} in {dur}",
        "eviction manager: attempting to reclaim {memory|ephemeral-storage}",
    ],
    "sparkexec": [
        "Finished task {float} in stage {float} (TID {int}). {int} bytes result sent to driver",
        "Running task {float} in stage {float} (TID {int})",
        "Got assigned task {int}",
        "Block {word}_{int}_{small} stored as bytes in memory (estimated size {size}, free {size})",
        "Reading broadcast variable {int} took {int} ms",
        "Started reading broadcast variable {int}",
        "Told master about block broadcast_{int}_piece{small}",
        "Partition rdd_{int}_{int} not found, computing it",
        "Input split: hdfs://{hostport}/{rpath}:{big}+{int}",
        "Executor is trying to kill task {float} in stage {float} (TID {int}), reason: {words}",
    ],
    "wincbs": [
        "Loaded Servicing Stack v{small}.{small}.{int}.{int} with Core: {path}\\cbscore.dll",
        "Session: {int}_{big} initialized by client {WindowsUpdateAgent|DISM|TrustedInstaller}.",
        "Read out cached package applicability for package: Package_for_KB{int}~{hash}~amd64~~{small}.{small}.{small}.{small}, ApplicableState: {small}, CurrentState:{small}",
        "Failed to get next element [HRESULT = {hex0x} - CBS_E_{word}]",
        "Warning: Unrecognized packageExtended attribute.",
        "Expecting attribute name [HRESULT = {hex0x} - CBS_E_MANIFEST_INVALID_ITEM]",
        "SQM: Initializing online with Windows opt-in: {True|False}",
        "Ending TrustedInstaller finalization.",
    ],
    "healthapp": [
        "Step_LSC: onStandStepChanged {int}",
        "Step_SPUtils: setTodayTotalDetailSteps={epoch}##{int}##{int}##{int}##{int}##{big}",
        "Step_StandReportReceiver: onReceive action: android.intent.action.{SCREEN_ON|SCREEN_OFF}",
        "HiH_HiSyncControl: getDeviceAccessToken: {user} isSyncing= {true|false}",
        "Step_ExtSDM: calculateCaloriesWithCache totalCalories={int}",
        "Step_ExtSDM: calculateAltitudeWithCache totalAltitude={int}",
        "Step_StepDB: insertHiHealthData() bulkSaveDetailHiHealthData fail errorCode = {small},errorMessage = ERR_DATA_INSERT",
        "HiH_HiHealthDataInsertStore: saveHealthDetailData() deviceID={int} size={small}",
    ],
    "docstore": [
        "connection accepted from {ipport} #{int} ({int} connections now open)",
        "end connection {ipport} ({int} connections now open)",
        "received client metadata from {ipport} conn{int}: { driver: { name: \"{word}\", version: \"{small}.{small}.{small}\" } }",
        "Slow query: command {word}.{word} {find|aggregate|update} planSummary: IXSCAN { {word}: {small} } keysExamined:{int} docsExamined:{int} {int}ms",
        "WiredTiger message [{epoch}:{int}][{pid}:{hex0x}], WT_SESSION.checkpoint: Checkpoint has been running for {int} seconds",
        "Successfully authenticated as principal {user} on {word} from client {ipport}",
        "Index build: done building index {word}_1 on ns {word}.{word}",
    ],
    "loadbalancer": [
        "{ipport} [{clfdate}] {word}~ {word}/{host} {int}/{int}/{int}/{int}/{int} {status} {int} - - ---- {int}/{int}/{int}/{int}/{small} {small}/{small} \"{verb} {path} HTTP/1.1\"",
        "Server {word}/{host} is {DOWN|UP}, reason: Layer4 {timeout|check passed}, check duration: {dur}. {small} active and {small} backup servers left.",
        "Proxy {word} started.",
        "backend {word} has no server available!",
        "Connect from {ipport} to {ipport} ({word}/{HTTP|TCP})",
    ],
    "sysdaemon": [
        "({user}) CMD ({path} {kv})",
        "Started Session {int} of user {user}.",
        "Removed slice User Slice of {user}.",
        "{word}.service: Main process exited, code=exited, status={small}/{word}",
        "{word}.service: Failed with result '{exit-code|timeout|signal}'.",
        "Starting {words}...",
        "Reached target {words}.",
        "pam_unix(cron:session): session {opened|closed} for user {user} by (uid={int})",
        "Time has been changed",
    ],
    "kvcache": [
        "{pid}:M {logtime} * Background saving started by pid {pid}",
        "{pid}:C {logtime} * DB saved on disk",
        "{pid}:M {logtime} * {int} changes in {int} seconds. Saving...",
        "{pid}:S {logtime} * MASTER <-> REPLICA sync: receiving {int} bytes from master to disk",
        "{pid}:M {logtime} # Connection with replica {ipport} lost.",
        "{pid}:M {logtime} * Replica {ipport} asks for synchronization",
        "Client id={int} addr={ipport} fd={small} name= age={int} idle={int} flags=N db={small} cmd={word} closed for overcoming of output buffer limits.",
    ],
    "widecolumn": [
        "Compacted (id {uuid}) {small} sstables to [{path},] to level={small}.  {size} to {size} (~{pct} of original) in {int}ms.  Read Throughput = {size}/s, Write Throughput = {size}/s, Row Throughput = ~{int}/s.  {int} total partitions merged to {int}.",
        "Writing Memtable-{word}@{int}({size} serialized bytes, {int} ops, {pct}/{pct} of on/off-heap limit), flushed range = ({int}, {int}]",
        "Handshaking version with /{ip}",
        "InetAddress /{ip} is now {UP|DOWN}",
        "Redistributing index summaries",
        "G1 Young Generation GC in {int}ms.  G1 Eden Space: {int} -> {int}; G1 Old Gen: {int} -> {int};",
        "Timed out replaying hints to /{ip}; aborting ({int} delivered)",
    ],
}

TUNED = ["blockstore", "scheduler", "webserver", "sshauth", "kernel", "database", "mobile", "proxy", "jvmapp",
         "cloudcompute", "coordinator", "rasevents"]
HELD_OUT = ["accesslog", "sqlserver", "mailserver", "dhcpnet", "kubelet", "sparkexec", "wincbs", "healthapp",
            "docstore", "loadbalancer", "sysdaemon", "kvcache", "widecolumn"]
assert sorted(TUNED + HELD_OUT) == sorted(SYSTEMS)


def expand(fmt: str) -> list[str]:
    """The format with every `{a|b}` constant choice expanded: one format per combination."""
    m = re.search(r"\{([^{}]*\|[^{}]*)\}", fmt)
    if m is None:
        return [fmt]
    out = []
    for choice in m.group(1).split("|"):
        out += expand(fmt[:m.start()] + choice + fmt[m.end():])
    return out


def _fields(fmt: str) -> list[tuple[int, int, str]]:
    """The fields of an expanded format: (start, end, kind); a brace pair that is no known kind is literal."""
    return [(m.start(), m.end(), m.group(1)) for m in FIELD.finditer(fmt) if m.group(1) in KINDS]


def template_of(fmt: str, split_datetime: bool = False) -> str:
    """The true template of a format. A date and time written with a space between them (`ts`) is one variable,
    or two (`<*> <*>`) with `split_datetime`: labelled public logs do either."""
    out, at = [], 0
    for start, end, kind in _fields(fmt):
        out += [fmt[at:start], "<*> <*>" if split_datetime and kind == "ts" else "<*>"]
        at = end
    out.append(fmt[at:])
    return "".join(out)


def fill(fmt: str, r: random.Random) -> tuple[str, list[str]]:
    """A line of the format and its variables, in order."""
    out, values, at = [], [], 0
    for start, end, kind in _fields(fmt):
        value = KINDS[kind](r)
        out += [fmt[at:start], value]
        values.append(value)
        at = end
    out.append(fmt[at:])
    return "".join(out), values


def lines_of(system: str, count: int = 2000, seed: int = 7,
             split_datetime: bool = False) -> list[tuple[str, str, list[str]]]:
    """`count` lines of one system: (line, template, variables). Templates are drawn with a skewed frequency
    (earlier formats more often, every expansion of a format equally), so rare templates exist beside common ones.
    `split_datetime` labels a date and time as two variables (`template_of`)."""
    r = random.Random(f"{system}:{seed}")
    formats = SYSTEMS[system]
    weights = [1.0 / (rank + 1) ** 1.2 for rank in range(len(formats))]
    expanded = [expand(f) for f in formats]
    out = []
    for _ in range(count):
        fmt = r.choice(expanded[r.choices(range(len(formats)), weights)[0]])
        line, values = fill(fmt, r)
        out.append((line, template_of(fmt, split_datetime), values))
    return out


def hand_samples() -> dict[str, list[tuple[str, str]]]:
    """The hand-labelled samples: {name: [(line, template), ...]}."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hand")
    out: dict[str, list[tuple[str, str]]] = {}
    for name in sorted(os.listdir(here)):
        if name.endswith(".tsv"):
            with open(os.path.join(here, name), encoding="utf-8") as f:
                rows = [line.rstrip("\n").split("\t", 1) for line in f if line.strip() and not line.startswith("#")]
            out[name[:-4]] = [(line, template) for template, line in rows]
    return out


def main() -> None:
    target = sys.argv[1] if len(sys.argv) > 1 else "corpus"
    os.makedirs(target, exist_ok=True)
    for system in SYSTEMS:
        rows = lines_of(system)
        with open(os.path.join(target, f"{system}.log"), "w", encoding="utf-8") as log, \
                open(os.path.join(target, f"{system}.tsv"), "w", encoding="utf-8") as tsv:
            for line, template, _ in rows:
                log.write(line + "\n")
                tsv.write(f"{template}\t{line}\n")


if __name__ == "__main__":
    main()
