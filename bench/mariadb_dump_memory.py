"""The memory and the time a MariaDB dump takes to read: the reader that takes each line
whole (mysite.upkeep.mariadb_dumps.DumpReader) beside the one that reads the file in
blocks (mysite.upkeep.mariadb_dump_text.DumpReader).

Two dumps are written into a temporary folder:

- one INSERT of small rows on a single line of LINE_MB MB (200 by default), the length of
  line a crafted file may have: each reader reads it in a process of its own, which
  reports its peak RSS before and after reading; printed, each reader's growth and the
  ratio of the two;
- PUNCHES punches (300,000 by default) as mariadb-dump writes them (a row a line, an
  INSERT for about each MB): read by each reader in alternating rounds; printed, the best
  time of each and their ratio.

Not a workload of bench/run.py (the memory is measured in processes of their own); run
alone:

    .venv/bin/python bench/mariadb_dump_memory.py [line-MB] [punches]
"""
import datetime
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))

from mysite.upkeep import mariadb_dump_text, mariadb_dumps  # noqa: E402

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
INSERT = b"INSERT INTO `quillo_transaction` VALUES"
BASE = datetime.datetime(2024, 1, 1, 8)


def punch(number):
    """A row of quillo_transaction as mariadb-dump writes it."""
    at = (BASE + datetime.timedelta(seconds=number)).strftime("%Y-%m-%d %H:%M:%S.000000").encode()
    return (b"(%d,'%d','%s','0',1,'0','BNCH0001','Gate 1',NULL,NULL,'%s',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1)"
            % (number, 1001 + number % 500, at, at))


def write_one_line(path, megabytes):
    """One INSERT of small rows on a single line of about ``megabytes`` MB."""
    target = megabytes * 10**6
    with open(path, "wb") as out:
        out.write(HEAD % 1)
        out.write(INSERT + b" ")
        written, number = 0, 0
        while written < target:
            rows = b",".join(punch(number + at) for at in range(1, 1001))
            number += 1000
            out.write(rows + (b"," if written + len(rows) < target else b";\n"))
            written += len(rows) + 1
        out.write(TAIL)
    return number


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


def read_all(reader):
    """Reads every statement of ``reader``; returns the number of rows."""
    rows = 0
    for event in reader.statements():
        if isinstance(event, tuple):
            rows += len(event[3])
    return rows


def peak(which, path):
    """In a process of its own: the reader ``which`` reads ``path``; prints its peak RSS
    (KiB) before and after, and the time taken."""
    module = mariadb_dumps if which == "old" else mariadb_dump_text
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    rows = read_all(module.DumpReader(path))
    print(json.dumps({"before": before, "after": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      "seconds": time.perf_counter() - began, "rows": rows}))


def measured(which, path):
    done = subprocess.run([sys.executable, __file__, "--peak", which, str(path)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def main(line_megabytes, punches):
    if mariadb_dumps.DumpReader is mariadb_dump_text.DumpReader:
        print("mariadb_dumps reads with mariadb_dump_text already: nothing to compare")
        return
    with tempfile.TemporaryDirectory(prefix="quillo-dump-bench-") as folder:
        line = Path(folder) / "one-line.sql"
        rows = write_one_line(line, line_megabytes)
        print("one INSERT line of %d MB, %d rows:" % (line.stat().st_size // 10**6, rows))
        growth = {}
        for which in ("old", "new"):
            got = measured(which, line)
            growth[which] = (got["after"] - got["before"]) / 1024
            print("  %s reader: peak RSS %.0f MiB (%.0f MiB before reading, +%.0f MiB), %.1f s" % (
                which, got["after"] / 1024, got["before"] / 1024, growth[which], got["seconds"]))
        print("  growth old/new: %.0f" % (growth["old"] / max(growth["new"], 1)))
        line.unlink()

        dump = Path(folder) / "punches.sql"
        write_punches(dump, punches)
        print("%d punches as mariadb-dump writes them (%d MB):" % (punches, dump.stat().st_size // 10**6))
        best = {"old": float("inf"), "new": float("inf")}
        for _ in range(ROUNDS):
            for which, module in (("old", mariadb_dumps), ("new", mariadb_dump_text)):
                began = time.perf_counter()
                read_all(module.DumpReader(dump))
                best[which] = min(best[which], time.perf_counter() - began)
        print("  old reader %.2f s, new reader %.2f s (best of %d); new/old %.2f" % (
            best["old"], best["new"], ROUNDS, best["new"] / best["old"]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak(sys.argv[2], sys.argv[3])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 200, int(sys.argv[2]) if len(sys.argv) > 2 else 300_000)
