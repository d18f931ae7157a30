"""A MariaDB dump is read as the text mariadb-dump writes for tables, and nothing else: rows
come out as Python values to be bound as parameters, and every statement, value or setting
that could make the text mean something else (a client command, a trigger smuggled in a
setting or a row, another quoting) refuses the file with one line naming where."""
import decimal

import pytest

from mysite.upkeep.database_tools import Failed
from mysite.upkeep.mariadb_dumps import DumpReader, Table, read_backup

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
    assert read_backup(dump(tmp_path)) == (
        {("contenttypes", "0001_initial"), ("auth", "0001_initial")},
        {"django_migrations": ["id", "app", "name", "applied"], "person": ["id", "pin", "note", "rate"]})


@pytest.mark.parametrize("text, value", [
    (b"NULL", None), (b"-12", -12), (b"3.25", decimal.Decimal("3.25")), (b"1e-05", 1e-05),
    (b"_binary 'a\\0b'", b"a\0b"), (b"0x00ff", b"\x00\xff"), (b"X'0aff'", b"\n\xff"), (b"b'101'", 5),
    ("'Zoë'".encode(), "Zoë"), (b"''", ""),
])
def test_each_literal_mariadb_dump_writes_is_a_value(tmp_path, text, value):
    rows = b"INSERT INTO `person` VALUES (1,%s,NULL,1.00);\n" % text
    assert events(dump(tmp_path, rows))[-1][3] == [(1, value, None, decimal.Decimal("1.00"))]


TRIGGER = b"CREATE TRIGGER keep BEFORE UPDATE ON auth_user FOR EACH ROW SET NEW.password = OLD.password"


@pytest.mark.parametrize("where, text, said", [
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
])
def test_anything_but_tables_and_literal_rows_refuses_the_dump_in_one_line(tmp_path, where, text, said):
    head, rows, tail = HEAD, ROWS, TAIL
    if where == "rows":
        rows = text
    elif where == "head":
        head = HEAD.replace(b"/*!40101 SET NAMES utf8mb4 */;\n", b"/*!40101 SET NAMES utf8mb4 */;\n" + text)
    elif where == "table end":
        head = HEAD.replace(b") ENGINE=InnoDB AUTO_INCREMENT=42 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n",
                            text)
    else:
        tail = TAIL.split(b"-- Dump completed")[0]
    path = dump(tmp_path, rows, head, tail)
    with pytest.raises(Failed) as refused:
        events(path)
    line = str(refused.value)
    assert line.startswith("%s is not a whole backup of this server's database (" % path) and said in line
    assert "\n" not in line
