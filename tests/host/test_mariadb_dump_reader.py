"""A MariaDB dump is read as the text mariadb-dump writes for tables, and nothing else: rows
come out as Python values to be bound as parameters, and every statement, value or setting
that could make the text mean something else (a client command, a trigger smuggled in a
setting or a row, another quoting) refuses the file with one line naming where."""
import decimal
import os
import subprocess
import sys
from pathlib import Path

import pytest

import mysite
from mysite.upkeep import mariadb_dump_text
from mysite.upkeep.database_tools import Failed
from mysite.upkeep.mariadb_dump_text import DumpReader, Table
from mysite.upkeep.mariadb_engine import recorded_migrations

HEAD = b"""/*M!999999\\- enable the sandbox mode */ 
-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)
--
-- Host: 127.0.0.1    Database: quillo
-- ------------------------------------------------------
-- Server version	10.11.19-MariaDB-0+deb12u1

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!40101 SET NAMES utf8mb4 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;
/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */;

--
-- Table structure for table `django_migrations`
--

DROP TABLE IF EXISTS `django_migrations`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8mb4 */;
CREATE TABLE `django_migrations` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `app` varchar(255) NOT NULL,
  `name` varchar(255) NOT NULL,
  `applied` datetime(6) NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=3 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
/*!40101 SET character_set_client = @saved_cs_client */;

LOCK TABLES `django_migrations` WRITE;
/*!40000 ALTER TABLE `django_migrations` DISABLE KEYS */;
INSERT INTO `django_migrations` VALUES
(1,'contenttypes','0001_initial','2026-12-14 02:49:00.556757'),
(2,'auth','0001_initial','2026-12-14 02:49:00.799625');
/*!40000 ALTER TABLE `django_migrations` ENABLE KEYS */;
UNLOCK TABLES;

DROP TABLE IF EXISTS `person`;
CREATE TABLE `person` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `pin` varchar(24) NOT NULL,
  `note` longtext DEFAULT NULL,
  `rate` decimal(5,2) NOT NULL,
  `pin_unique` varchar(24) GENERATED ALWAYS AS (case when `id` > 0 then `pin` end) STORED INVISIBLE,
  PRIMARY KEY (`id`),
  UNIQUE KEY `pin_unique` (`pin_unique`),
  CONSTRAINT `person_fk` FOREIGN KEY (`id`) REFERENCES `other` (`id`)
) ENGINE=InnoDB AUTO_INCREMENT=42 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
LOCK TABLES `person` WRITE;
"""
ROWS = (b"INSERT INTO `person` (`id`, `pin`, `note`, `rate`, `pin_unique`) VALUES "
        b"(1,'1001','it\\'s \\\\ a \\\"note\\\"\\n\\0 \\% '' end',1.50,'1001'),"
        b"(2,'1002',NULL,-0.5,NULL);\n")
TAIL = b"""UNLOCK TABLES;
/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;
/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;

-- Dump completed on 2026-12-14  2:49:03
"""


def dump(tmp_path, rows=ROWS, head=HEAD, tail=TAIL):
    path = tmp_path / "given.sql"
    path.write_bytes(head + rows + tail)
    return path


def events(path):
    return list(DumpReader(path).statements())


def test_a_dump_of_tables_reads_as_their_columns_and_rows_of_plain_values(tmp_path):
    read = events(dump(tmp_path))
    tables = [event for event in read if isinstance(event, Table)]
    assert [(t.name, t.columns, t.generated, t.auto_increment) for t in tables] == [
        ("django_migrations", ["id", "app", "name", "applied"], set(), 3),
        ("person", ["id", "pin", "note", "rate"], {"pin_unique"}, 42)]
    rows = [event[1:] for event in read if not isinstance(event, Table)]
    # The generated column's values are not taken: the database computes them.
    assert rows[1] == ("person", ["id", "pin", "note", "rate"], [
        (1, "1001", "it's \\ a \"note\"\n\0 \\% ' end", decimal.Decimal("1.50")),
        (2, "1002", None, decimal.Decimal("-0.5"))])
    assert recorded_migrations(dump(tmp_path), "dump.sql") == {("contenttypes", "0001_initial"), ("auth", "0001_initial")}


@pytest.mark.parametrize("text, value", [
    (b"NULL", None), (b"-12", -12), (b"3.25", decimal.Decimal("3.25")), (b"1e-05", 1e-05),
    (b"_binary 'a\\0b'", b"a\0b"), (b"0x00ff", b"\x00\xff"), (b"X'0aff'", b"\n\xff"), (b"b'101'", 5),
    ("'Zoë'".encode(), "Zoë"), (b"''", ""),
    # The ends of what columns hold: BIGINT UNSIGNED, BIGINT, DECIMAL(65,30), BIT(64), DOUBLE.
    (b"18446744073709551615", 2**64 - 1), (b"-9223372036854775808", -2**63), (b"000000000000000000000000042", 42),
    (b"9" * 35 + b"." + b"9" * 30, decimal.Decimal("9" * 35 + "." + "9" * 30)), (b"b'" + b"1" * 64 + b"'", 2**64 - 1),
    (b"1.7976931348623157e308", 1.7976931348623157e308),
])
def test_each_literal_mariadb_dump_writes_is_a_value(tmp_path, text, value):
    rows = b"INSERT INTO `person` VALUES (1,%s,NULL,1.00);\n" % text
    assert events(dump(tmp_path, rows))[-1][3] == [(1, value, None, decimal.Decimal("1.00"))]


TRIGGER = b"CREATE TRIGGER keep BEFORE UPDATE ON auth_user FOR EACH ROW SET NEW.password = OLD.password"


REFUSED = [
    # The client's own commands, as a line of their own: an editor run with keystrokes that
    # follow, a shell command, a statement ended by \g.
    ("rows", b"\\e\n-- :!id > /tmp/ran\n", "line 52 is not a statement mariadb-dump writes for a table: '\\\\e'"),
    ("rows", b"\\! touch /tmp/ran\n", "line 52 is not a statement"),
    ("rows", b"system touch /tmp/ran\n", "line 52 is not a statement"),
    ("rows", b"DELIMITER ;;\n", "line 52 is not a statement"),
    ("rows", TRIGGER + b";\n", "line 52 is not a statement"),
    ("rows", b"LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE person;\n", "line 52 is not a statement"),
    ("rows", b"USE mysql;\n", "line 52 is not a statement"),
    ("rows", b"SELECT 1 INTO OUTFILE '/tmp/out';\n", "line 52 is not a statement"),
    # A trigger in an allowed SET line, ending a table's block, in an INSERT's column list.
    ("head", b"/*!40101 SET STATEMENT max_statement_time=0 FOR " + TRIGGER + b" */;\n",
     "is not a session setting mariadb-dump writes"),
    ("table end", b") ENGINE=InnoDB\\g " + TRIGGER + b";\n", "is not a column or key of table `person`"),
    ("rows", b"INSERT INTO `person` (`id`\\g " + TRIGGER + b"; -- , `pin`) VALUES (1,'x');\n",
     "line 52 is not a statement"),
    # Quotes read otherwise than with backslash escapes, another character set.
    ("head", b"/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n", "is not a session setting"),
    ("head", b"/*!40101 SET NAMES gbk */;\n", "is not a session setting"),
    ("head", b"/*!40101 SET @OLD_SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n", "is not a session setting"),
    # A comment opened in a row and closed by a later line; values that are not literals.
    ("rows", b"INSERT INTO `person` VALUES (1,'x'/*,NULL,1.00);\n-- */ " + TRIGGER + b";\n",
     "line 52 is not rows of a table"),
    ("rows", b"INSERT INTO `person` VALUES (1,LOAD_FILE('/etc/passwd'),NULL,1.00);\n",
     "holds something other than a value"),
    ("rows", b"INSERT INTO `person` VALUES (1,(SELECT password FROM auth_user),NULL,1.00);\n",
     "holds something other than a value"),
    ("rows", b"INSERT INTO `person` VALUES (1,'x',NULL,1.00) ON DUPLICATE KEY UPDATE pin='y';\n",
     "is not rows of a table"),
    ("rows", b"INSERT INTO `person` VALUES (1,'x',NULL,1.00);" + TRIGGER + b";\n", "is not rows of a table"),
    # Rows of another size than the table's, a table the dump did not make, a cut dump.
    ("rows", b"INSERT INTO `person` VALUES (1,'x',NULL);\n", "has rows of 3 values for 4 columns"),
    ("rows", b"INSERT INTO `auth_user` VALUES (1);\n", "adds rows to a table the dump did not make"),
    ("rows", b"INSERT INTO `person` (`id`, `secret`) VALUES (1,'x');\n", "names columns that table `person`"),
    ("rows", b"INSERT INTO `person` VALUES (1,'\xff\xfe',NULL,1.00);\n", "holds a text that is not UTF-8"),
    ("cut", b"", "does not end with mariadb-dump's line \"-- Dump completed\": it was cut short"),
    ("end", b"INSERT INTO `person` VALUES (1,'x',NU", "it was cut short in line 52"),
    ("end", b"INSERT INTO `person` VALUES\n(1,'x',NULL,1.00),\n", "it ends inside a statement: it was cut short"),
    ("end", b"CREATE TABLE `more` (\n  `id` int(11) NOT NULL\n", "it ends inside a statement: it was cut short"),
    # The table a restore marks its unfinished work with.
    ("rows", b"CREATE TABLE `quillo_restore_pending` (\n  `file` text NOT NULL\n) ENGINE=InnoDB;\n",
     "it holds table quillo_restore_pending, a restore's own mark"),
]


def crafted(tmp_path, where, text):
    """The dump with ``text`` in place of its rows, in its head, in place of a table's end,
    or in place of its rows and all after them ("end"); "cut" takes its last line away."""
    head, rows, tail = HEAD, ROWS, TAIL
    if where == "rows":
        rows = text
    elif where == "head":
        head = HEAD.replace(b"/*!40101 SET NAMES utf8mb4 */;\n", b"/*!40101 SET NAMES utf8mb4 */;\n" + text)
    elif where == "table end":
        head = HEAD.replace(b") ENGINE=InnoDB AUTO_INCREMENT=42 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n",
                            text)
    elif where == "end":
        rows, tail = text, b""
    else:
        tail = TAIL.split(b"-- Dump completed")[0]
    return dump(tmp_path, rows, head, tail)


def refusal(path, fits=None):
    """The one line the dump at ``path`` is refused with."""
    with pytest.raises(Failed) as refused:
        list(DumpReader(path, fits=fits).statements())
    line = str(refused.value)
    assert line.startswith("%s is not a whole backup of this server's database (" % path)
    assert "\n" not in line
    return line


@pytest.mark.parametrize("where, text, said", REFUSED)
def test_anything_but_tables_and_literal_rows_refuses_the_dump_in_one_line(tmp_path, where, text, said):
    assert said in refusal(crafted(tmp_path, where, text))


# Values MariaDB would not store as they are written, or that the driver could not send, and
# names that are not UTF-8.
UNSTORABLE = [
    ("rows", b"INSERT INTO `person` VALUES (1,1e999,NULL,1.00);\n",
     "line 52 holds a number past what a floating-point column holds: '1e999'"),
    ("rows", b"INSERT INTO `person` VALUES (1,-2.5E+400,NULL,1.00);\n", "line 52 holds a number past what a floating"),
    ("rows", b"INSERT INTO `person` VALUES (1,0xABC,NULL,1.00);\n",
     "line 52 holds a hexadecimal value of an odd number of digits: '0xABC'"),
    ("rows", b"INSERT INTO `person` VALUES (1,%s,NULL,1.00);\n" % (b"9" * 5000),
     "line 52 holds an integer past what a column holds: '99999"),
    ("rows", b"INSERT INTO `person` VALUES (18446744073709551616,'x',NULL,1.00);\n",
     "line 52 holds an integer past what a column holds"),
    ("rows", b"INSERT INTO `person` VALUES (-9223372036854775809,'x',NULL,1.00);\n",
     "line 52 holds an integer past what a column holds"),
    ("rows", b"INSERT INTO `person` VALUES (1,'x',NULL,%s.%s);\n" % (b"1" * 36, b"0" * 30),
     "line 52 holds a decimal number of more than 65 digits"),
    ("rows", b"INSERT INTO `person` VALUES (1,b'1%s',NULL,1.00);\n" % (b"0" * 64),
     "line 52 holds a bit value of more than 64 bits"),
    ("rows", b"INSERT INTO `person` VALUES (1,X'ABC',NULL,1.00);\n", "line 52 holds something other than a value"),
    ("rows", b"INSERT INTO `person` (`id`, `p\xe9n`) VALUES (1,'x');\n",
     "line 52 names a table or column that is not UTF-8"),
    ("rows", b"INSERT INTO `p\xe9rson` VALUES (1,'x');\n", "line 52 names a table or column that is not UTF-8"),
    ("rows", b"CREATE TABLE `p\xe9rson` (\n", "line 52 names a table or column that is not UTF-8"),
    ("rows", b"CREATE TABLE `more` (\n  `p\xe9n` int(11) NOT NULL\n", "line 53 names a table or column that is not"),
    ("table end", b") ENGINE=InnoDB AUTO_INCREMENT=18446744073709551616 DEFAULT CHARSET=utf8mb4;\n",
     "gives table `person` an AUTO_INCREMENT past what a column holds"),
]


@pytest.mark.parametrize("where, text, said", UNSTORABLE)
def test_a_value_mariadb_would_not_store_as_written_refuses_the_dump_in_one_line(tmp_path, where, text, said):
    assert said in refusal(crafted(tmp_path, where, text))


def read_back(path):
    """The dump's statements as plain values: each table, and each batch of rows."""
    read = []
    for event in DumpReader(path).statements():
        if isinstance(event, Table):
            read.append((event.name, event.columns, event.visible, event.generated, event.auto_increment))
        else:
            read.append(event)
    return read


def test_a_dump_reads_the_same_in_blocks_of_any_size(tmp_path, monkeypatch):
    # Blocks so small that each value, line end and statement is cut by the end of one
    # somewhere; rows on the INSERT's line and on lines of their own, a CR LF line end.
    rows = ROWS + (b"INSERT INTO `person` VALUES\r\n(3,'\\'x''',NULL,1.5e3),\n(4,_binary 'y\\'',0x00ff,-2),"
                   b"(5,X'0aff',b'101',NULL);\n")
    crafts = []
    for at, (where, text, _) in enumerate(REFUSED + UNSTORABLE):
        (tmp_path / str(at)).mkdir()
        crafts.append(crafted(tmp_path / str(at), where, text))
    whole = read_back(dump(tmp_path, rows)), [refusal(path) for path in crafts]
    for block in (1, 2, 3, 7, 4096):
        monkeypatch.setattr(mariadb_dump_text, "BLOCK", block)
        assert (read_back(dump(tmp_path, rows)), [refusal(path) for path in crafts]) == whole, block


def test_rows_come_in_bounded_batches_whatever_the_length_of_their_insert(tmp_path):
    many = [(number, str(number), None, decimal.Decimal("1.00")) for number in range(2500)]
    long = [(number, "x" * 400_000, None, decimal.Decimal("1.00")) for number in range(6)]
    rows = b"".join(b"INSERT INTO `person` VALUES %s;\n" % b",".join(
        b"(%d,'%s',NULL,1.00)" % (number, pin.encode()) for number, pin, _, _ in given) for given in (many, long))
    read = [event for event in events(dump(tmp_path, rows)) if not isinstance(event, Table)][1:]
    # At most 1000 rows, and about 1 MiB of text: three rows of 400 KB.
    assert [len(event[3]) for event in read] == [1000, 1000, 500, 3, 3]
    assert [row for event in read for row in event[3]] == many + long


def test_a_line_longer_than_its_bound_refuses_the_dump_in_one_line(tmp_path, monkeypatch):
    monkeypatch.setattr(mariadb_dump_text, "MAX_VALUE", 2**20)
    value = b"INSERT INTO `person` VALUES (1,'%s',NULL,1.00);\n"
    assert events(dump(tmp_path, value % (b"x" * (2**20 - 2))))[-1][3] == [
        (1, "x" * (2**20 - 2), None, decimal.Decimal("1.00"))]
    assert "(line 52 holds a value of more than 1 MiB, more than a restore reads: \"'xxx" in refusal(
        dump(tmp_path, value % (b"x" * 2**20)))
    assert "(line 52 is longer than 1048576 bytes, which mariadb-dump writes only for rows: '-- xxx" in refusal(
        dump(tmp_path, b"-- %s\n" % (b"x" * 2**20)))


def test_a_long_line_of_rows_is_read_in_memory_that_does_not_grow_with_it(tmp_path):
    # 30 MB of rows on one line, as a crafted file may have them (mariadb-dump's own stop
    # near 1 MB): read in a process of its own, whose peak memory grows by far less.
    path = tmp_path / "long.sql"
    rows = b",".join(b"(%d,'%d','%s',1.00)" % (number, number, b"n" * 250) for number in range(1000))
    with open(path, "wb") as out:
        out.write(HEAD + b"INSERT INTO `person` VALUES " + rows)
        for _ in range(114):
            out.write(b"," + rows)
        out.write(b";\n" + TAIL)
    size = path.stat().st_size
    script = ("import resource, sys\n"
              "from mysite.upkeep.mariadb_dump_text import DumpReader\n"
              "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
              "rows = sum(len(event[3]) for event in DumpReader(sys.argv[1]).statements() if type(event) is tuple)\n"
              "print(rows, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    env = dict(os.environ, PYTHONPATH=str(Path(mysite.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", script, str(path)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    rows, grown = map(int, done.stdout.split())
    assert size > 30_000_000 and rows == 115_000 + 2
    assert grown * 1024 < size / 2, grown


def test_a_row_the_callers_table_does_not_take_refuses_the_dump_naming_table_line_and_value(tmp_path):
    asked = []

    def fits(table, columns):
        asked.append((table, columns))
        if table != "person":
            return None
        return lambda row: "column `pin` holds a text of %d characters, past its 4" % len(row[1]) if len(
            row[1]) > 4 else None

    rows = ROWS + b"INSERT INTO `person` VALUES\n(3,'1003',NULL,1.00),\n(4,'100004',NULL,1.00);\n"
    assert refusal(dump(tmp_path, rows), fits).endswith(
        "(line 55 holds a row that table `person` does not take: column `pin` holds a text of 6 characters, past "
        "its 4)")
    # Asked once for each table and its columns, the generated ones left out.
    assert asked == [("django_migrations", ["id", "app", "name", "applied"]), ("person", ["id", "pin", "note", "rate"])]
