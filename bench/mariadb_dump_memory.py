"""The memory a MariaDB restore takes for a dump with one long INSERT line, and the time a
dump takes to read.

- scripts/restore, on a MariaDB database of its own, of a real backup (a data folder whose
  terminal stored 20 punches, backed up with scripts/backup), three ways: as written; with
  one INSERT line of punches of LINE_MB MB (200 by default) added, whose last value the
  column does not take (1e999: refused in one line); the same line with every value taken.
  Printed for each: its exit status, its time, and the peak RSS of its processes together
  (the script and every process under it, mariadb-dump's among them, polled from /proc).
  The restores' memory must stay under 400 MiB together, whatever the file.
- The reader of dumps alone (mysite.upkeep.mariadb_dump_text.DumpReader, which reads the
  file in blocks) reading the long line, beside a reader of lines (a plain loop ``for line
  in file`` holding each line whole, as a reader that takes statements line by line does):
  the peak RSS of each, in a process of its own.
- PUNCHES punches (300,000 by default) as mariadb-dump writes them (a row a line, an INSERT
  for about each MB): the reader's time, and its rows a second (bench/restore_speed.py sets
  the whole restore beside the database's own client reading the dump in).

Not a workload of bench/run.py (the memory is measured in processes of their own, the
restores need a MariaDB server); run alone:

    .venv/bin/python bench/mariadb_dump_memory.py [line-MB] [punches]
"""
import datetime
import json
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))
sys.path.insert(0, str(ROOT / "host"))

from mysite.upkeep import mariadb_dump_text  # noqa: E402

ROUNDS = 3
HEAD = b"""/*M!999999\\- enable the sandbox mode */ 
-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)
--
-- Host: 127.0.0.1    Database: quillo
-- ------------------------------------------------------
-- Server version\t10.11.19-MariaDB-0+deb12u1

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!40101 SET NAMES utf8mb4 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;

DROP TABLE IF EXISTS `quillo_transaction`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8mb4 */;
CREATE TABLE `quillo_transaction` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `emp_code` varchar(24) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  `punch_time` datetime(6) NOT NULL,
  `punch_state` varchar(8) NOT NULL,
  `verify_type` int(11) NOT NULL,
  `work_code` varchar(20) NOT NULL,
  `terminal_sn` varchar(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  `terminal_alias` varchar(50) DEFAULT NULL,
  `area_alias` varchar(100) DEFAULT NULL,
  `crc` varchar(100) DEFAULT NULL,
  `upload_time` datetime(6) DEFAULT NULL,
  `purpose` int(11) DEFAULT NULL,
  `source` int(11) DEFAULT NULL,
  `longitude` varchar(32) DEFAULT NULL,
  `latitude` varchar(32) DEFAULT NULL,
  `mask_flag` varchar(8) DEFAULT NULL,
  `temperature` varchar(16) DEFAULT NULL,
  `company_id` uuid DEFAULT NULL,
  `emp_id` int(11) DEFAULT NULL,
  `terminal_id` int(11) DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `quillo_transaction_natural_key` (`terminal_sn`,`emp_code`,`punch_time`),
  KEY `quillo_trans_sn_time_idx` (`terminal_sn`,`punch_time`)
) ENGINE=InnoDB AUTO_INCREMENT=%d DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
/*!40101 SET character_set_client = @saved_cs_client */;

LOCK TABLES `quillo_transaction` WRITE;
/*!40000 ALTER TABLE `quillo_transaction` DISABLE KEYS */;
"""
TAIL = b"""/*!40000 ALTER TABLE `quillo_transaction` ENABLE KEYS */;
UNLOCK TABLES;
/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;
/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;

-- Dump completed on 2026-12-14  8:10:47
"""
COLUMNS = (b"`id`, `emp_code`, `punch_time`, `punch_state`, `verify_type`, `work_code`, `terminal_sn`, "
           b"`terminal_alias`, `area_alias`, `crc`, `upload_time`, `purpose`, `source`, `longitude`, `latitude`, "
           b"`mask_flag`, `temperature`, `company_id`, `emp_id`, `terminal_id`")
INSERT = b"INSERT INTO `quillo_transaction` VALUES"
LONG_INSERT = b"INSERT INTO `quillo_transaction` (" + COLUMNS + b") VALUES "
BASE = datetime.datetime(2024, 1, 1, 8)
# The first id of the long line's punches: past those of the real backup.
LONG_FIRST = 10**7
SN = "BNCH0001"
LIMIT_MIB = 400


def punch(number, verify_type=b"1"):
    """A row of quillo_transaction as mariadb-dump writes it (of terminal 1)."""
    at = (BASE + datetime.timedelta(seconds=number)).strftime("%Y-%m-%d %H:%M:%S.000000").encode()
    return (b"(%d,'%d','%s','0',%s,'0','BNCH0001','Gate 1',NULL,NULL,'%s',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1)"
            % (number, 1001 + number % 500, at, verify_type, at))


def write_long_insert(out, megabytes, first=0, last_verify_type=b"1"):
    """One INSERT of small rows on a single line of about ``megabytes`` MB, its ids from
    ``first`` + 1, its last row's verify_type ``last_verify_type``; returns the rows."""
    target = megabytes * 10**6
    out.write(LONG_INSERT)
    written, number = 0, first
    while True:
        last = written + 1000 * 160 >= target
        rows = [punch(number + at) for at in range(1, 1001)]
        if last:
            rows[-1] = punch(number + 1000, last_verify_type)
        number += 1000
        text = b",".join(rows)
        out.write(text + (b";\n" if last else b","))
        written += len(text) + 1
        if last:
            return number - first


def write_one_line(path, megabytes):
    """A dump of one INSERT of small rows on a single line of about ``megabytes`` MB."""
    with open(path, "wb") as out:
        out.write(HEAD % 1)
        rows = write_long_insert(out, megabytes)
        out.write(TAIL)
    return rows


def write_punches(path, punches):
    """``punches`` rows, a line each, in INSERTs of about 1 MB, as mariadb-dump writes them."""
    with open(path, "wb") as out:
        out.write(HEAD % (punches + 1))
        statement = []
        for number in range(1, punches + 1):
            statement.append(punch(number))
            if len(statement) == 5000 or number == punches:
                out.write(INSERT + b"\n" + b",\n".join(statement) + b";\n")
                statement = []
        out.write(TAIL)


def read_dump(path):
    """The reader of dumps reads every statement of ``path``; returns the number of rows."""
    rows = 0
    for event in mariadb_dump_text.DumpReader(path).statements():
        if isinstance(event, tuple):
            rows += len(event[3])
    return rows


def read_lines(path):
    """A plain loop over the lines of ``path``, each held whole; returns the number of lines."""
    count = 0
    with open(path, "rb") as dump:
        for _ in dump:
            count += 1
    return count


READERS = {"the reader of dumps": read_dump, "a loop over lines": read_lines}


def peak(which, path):
    """In a process of its own: ``which`` of READERS reads ``path``; prints its peak RSS
    (KiB) before and after, and the time taken."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    READERS[which](path)
    print(json.dumps({"before": before, "after": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      "seconds": time.perf_counter() - began}))


def measured(which, path):
    done = subprocess.run([sys.executable, __file__, "--peak", which, str(path)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


# ------------------------------------------------------------------ the whole restore
def tree_rss(root):
    """The RSS (KiB) of the process ``root`` and every process under it, together."""
    total, pending = 0, [root]
    while pending:
        pid = pending.pop()
        try:
            for line in Path("/proc/%d/status" % pid).read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
            for children in Path("/proc/%d/task" % pid).glob("*/children"):
                pending.extend(int(child) for child in children.read_text().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def restore_measured(installation, database, path):
    """scripts/restore of ``path``: (exit status, last line, seconds, peak RSS of its
    processes together in MiB)."""
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(path)],
                            env=installation.script_env(database), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    highest = [0]

    def poll():
        while proc.poll() is None:
            highest[0] = max(highest[0], tree_rss(proc.pid))
            time.sleep(0.01)

    began = time.perf_counter()
    poller = threading.Thread(target=poll)
    poller.start()
    out, err = proc.communicate()
    seconds = time.perf_counter() - began
    poller.join()
    said = (err or out).strip().splitlines()[-1].replace(str(path.parent) + "/", "")
    return proc.returncode, said, seconds, highest[0] / 1024


def restores(folder, line_megabytes):
    from installation import Database, served_with_backup

    database = Database("mariadb")
    try:
        installation = served_with_backup(folder, database, SN)
        backup = installation.backup
        text = backup.read_bytes()
        at = text.index(b"/*!40000 ALTER TABLE `quillo_transaction` ENABLE KEYS */;")
        files = [("as written", backup)]
        for name, last in (("with the long line, refused", b"1e999"), ("with the long line, taken", b"1")):
            path = folder / ("%s.sql" % name.replace(" ", "-").replace(",", ""))
            with open(path, "wb") as out:
                out.write(text[:at])
                rows = write_long_insert(out, line_megabytes, LONG_FIRST, last)
                out.write(text[at:])
            files.append((name, path))
        print("scripts/restore of a real MariaDB backup (%d KB), and of it with one INSERT line of %d MB "
              "(%d rows):" % (len(text) // 1000, line_megabytes, rows))
        for name, path in files:
            status, said, seconds, mib = restore_measured(installation, database, path)
            print("  %-28s exit %d, %6.1f s, peak RSS of its processes %4.0f MiB (%s)\n    %s" % (
                name, status, seconds, mib, "under %d" % LIMIT_MIB if mib < LIMIT_MIB else "OVER %d" % LIMIT_MIB,
                said[:200] + ("..." if len(said) > 200 else "")), flush=True)
            for kept in installation.var.glob("replaced-*"):
                kept.unlink()
    finally:
        database.drop()


def main(line_megabytes, punches):
    with tempfile.TemporaryDirectory(prefix="quillo-dump-bench-") as folder:
        try:
            restores(Path(folder), line_megabytes)
        except Exception as exc:  # noqa: BLE001 - no MariaDB server: the readers alone
            print("scripts/restore skipped (%s)" % str(exc).splitlines()[0][:100])

        line = Path(folder) / "one-line.sql"
        rows = write_one_line(line, line_megabytes)
        print("one INSERT line of %d MB, %d rows, read alone:" % (line.stat().st_size // 10**6, rows))
        growth = {}
        for which in READERS:
            got = measured(which, line)
            growth[which] = (got["after"] - got["before"]) / 1024
            print("  %-20s peak RSS %4.0f MiB (%3.0f MiB before reading, +%.0f MiB), %.1f s" % (
                which, got["after"] / 1024, got["before"] / 1024, growth[which], got["seconds"]))
        line.unlink()

        dump = Path(folder) / "punches.sql"
        write_punches(dump, punches)
        print("%d punches as mariadb-dump writes them (%d MB):" % (punches, dump.stat().st_size // 10**6))
        best = float("inf")
        for _ in range(ROUNDS):
            began = time.perf_counter()
            read_dump(dump)
            best = min(best, time.perf_counter() - began)
        print("  the reader of dumps %.2f s (best of %d), %.0f rows a second" % (best, ROUNDS, punches / best))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak(sys.argv[2], sys.argv[3])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 200, int(sys.argv[2]) if len(sys.argv) > 2 else 300_000)
