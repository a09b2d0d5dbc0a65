#!/usr/bin/env python3
"""`ratewick --report` as a user runs it: the real binary, without a display, in a copy of a
fixture directory, on a fixed day (RATEWICK_REPORT_TODAY) and in UTC."""

import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

ARGS = None
TODAY = "2027-01-02"
SAVED = 1798891200  # 2027-01-02 12:00 UTC
ACCEPTED = "accepted: --report"


def tree_state(root):
    """Every file under `root` with its bytes' digest, modification time and mode."""
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            status = os.lstat(path)
            state[os.path.relpath(path, root)] = (digest, status.st_mtime_ns, status.st_mode)
    return state


class ReportCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ratewick-report-")
        self.work = os.path.join(self.tmp, "work")
        shutil.copytree(os.path.join(ARGS.fixtures, "newyear"), self.work)
        # The figures were last saved at a fixed time (the reports say when).
        for folder, _, files in os.walk(self.work):
            for name in files:
                os.utime(os.path.join(folder, name), (SAVED, SAVED))
        # A runtime directory of its own: no Ratewick listens there.
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_report(self, *args):
        return self.run_in(self.work, *args)

    def run_in(self, folder, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # A home and data directory of its own: never the user's profiles.
        env.update(TZ="UTC", XDG_RUNTIME_DIR=self.runtime, RATEWICK_REPORT_TODAY=TODAY,
                   HOME=os.path.join(self.tmp, "home"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        return subprocess.run([ARGS.binary] + list(args), cwd=folder, env=env,
                              capture_output=True, timeout=20)

    def golden(self, name):
        with open(os.path.join(ARGS.golden, name), "rb") as f:
            return f.read()

    def make_apps(self, data=None):
        """apps.sqlite beside profiles/ (or in `data`), made by the store from the fixture's
        rows, as the running program keeps it."""
        subprocess.run([ARGS.make_apps, data or self.work,
                        os.path.join(ARGS.fixtures, "newyear-apps.tsv")], check=True, timeout=20)
        return os.path.join(data or self.work, "apps.sqlite")


class Golden(ReportCase):
    CASES = [
        (["--report"], "newyear.txt"),
        (["--report", "--bytes", "--profile", "Work", "--from", "2026-12-31",
          "--to", "2027-01-01"], "newyear-work-bytes.txt"),
        (["--report", "--format", "csv"], "newyear.csv"),
        (["--report", "--format=json"], "newyear.json"),
        (["--report", "--format", "prometheus"], "newyear.prom"),
        (["--report", "--days", "--from", "2026-12-30", "--to", "2027-01-02", "--profile",
          "Work"], "newyear-work-days.txt"),
        (["--report", "--months", "--profile", "Mobile"], "newyear-mobile-months.txt"),
    ]

    def test_each_format_matches_its_golden_output(self):
        for args, name in self.CASES:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(), self.golden(name).decode())


class OptionLines(ReportCase):
    def test_option_lines(self):
        # (arguments, exit status, what stdout holds, what the one stderr line holds)
        table = [
            (["--help"], 0, "Usage: ratewick", None),
            (["--report", "--help"], 0, "--format FORMAT", None),
            (["--version"], 0, "ratewick 1.", None),
            (["--report", "--profile", "Work", "--format", "csv"], 0, "2027-01-02,Work,", None),
            (["--report", "--profile=Work", "--profile", "Work", "--format", "csv"], 0,
             "date,profile,download,upload\r\n2026-12-31,Work,10000000,20000000\r\n"
             "2027-01-02,Work,1500000,0\r\n", None),
            (["--report", "--from", "2027-01-01", "--format", "csv"], 0,
             "date,profile,download,upload\r\n2027-01-01,", None),
            (["--report", "--to", "2026-12-31", "--format", "csv", "--profile", "Work"], 0,
             "date,profile,download,upload\r\n2026-12-31,Work,10000000,20000000\r\n", None),
            (["--report", "--format", "xml"], 2, "", "unknown format 'xml'; accepted: text, csv"),
            (["--report", "--format"], 2, "", "--format needs a value"),
            (["--report", "--format", "csv", "--format", "json"], 2, "", "--format is given twice"),
            (["--report", "--from", "2026-02-30"], 2, "", "'2026-02-30' is not a date; dates are"),
            (["--report", "--to", "27-01-01"], 2, "", "'27-01-01' is not a date"),
            (["--report", "--from", "2027-01-02", "--to", "2027-01-01"], 2, "",
             "--from 2027-01-02 is after --to 2027-01-01"),
            (["--report", "--format", "prometheus", "--from", "2027-01-01"], 2, "",
             "do not apply to --format prometheus"),
            (["--report", "--profile", "Nobody"], 2, "",
             "no profile named 'Nobody'; profiles: 'Home, \"main\"', 'Mobile', 'Lab\\\\one\\t\"x\"', "
             "'Work'"),
            (["--report", "--profile", "work"], 2, "", "no profile named 'work'"),
            (["--report", "--frobnicate"], 2, "", "unknown option '--frobnicate'; " + ACCEPTED),
            (["--report", "extra"], 2, "", "unexpected argument 'extra'; " + ACCEPTED),
            (["--report=yes"], 2, "", "--report takes no value"),
            (["--frobnicate"], 2, "", "unknown option '--frobnicate'; " + ACCEPTED),
            (["--bytes"], 2, "", "--bytes needs --report"),
            (["--format", "csv"], 2, "", "--format needs --report"),
            # Any other option is refused in one line, without a display, never left to the
            # toolkit.
            (["-v"], 2, "", "unknown option '-v'; " + ACCEPTED),
            (["--tray", "-x"], 2, "", "unknown option '-x'"),
            (["--report", "--tray"], 2, "", "--tray starts the window in the tray"),
            (["--report", "--data-dir"], 2, "", "--data-dir needs a value (a directory)"),
            (["--help"], 0, "  --tray ", None),
            (["--report", "--days", "--format", "csv"], 2, "",
             "--days is a table of the text format"),
            (["--months"], 2, "", "--months needs --report"),
            (["--report", "--days=7"], 2, "", "--days takes no value"),
            (["--report", "--by"], 2, "", "--by needs a value (app or network)"),
            (["--report", "--by", "process"], 2, "",
             "unknown breakdown 'process' for --by; accepted: app, network"),
            (["--report", "--by", "app", "--by=app"], 2, "", "--by is given twice"),
            (["--report", "--by", "network", "--by", "app"], 2, "", "--by is given twice"),
            (["--by", "app"], 2, "", "--by needs --report"),
            (["--help"], 0, "  --by app ", None),
            (["--help"], 0, "  --by network ", None),
        ]
        for args, status, out, err in table:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertEqual(result.stdout, b"")
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("ratewick: "), lines[0])
                    self.assertIn(err, lines[0])
                else:
                    self.assertEqual(result.stderr, b"")
                    self.assertTrue(result.stdout.decode().startswith(out) or
                                    out in result.stdout.decode(), result.stdout)


class Parsers(ReportCase):
    def test_json_parses_back_to_the_profiles(self):
        result = self.run_report("--report", "--format", "json")
        self.assertEqual(result.returncode, 0)
        data = json.loads(result.stdout.decode("utf-8"))
        self.assertEqual([p["name"] for p in data["profiles"]],
                         ['Home, "main"', "Mobile", 'Lab\\one\t"x"', "Work"])
        # The plan in progress across the New Year, as read from its file.
        current = data["profiles"][1]["plan"]["current"]
        self.assertEqual((current["first"], current["last"], current["usedBytes"],
                          current["leftBytes"], current["daysLeft"]),
                         ("2026-12-20", "2027-01-19", 800000000, 4200000000, 18))
        home = data["profiles"][0]
        self.assertEqual(home["days"][-1], {"date": TODAY, "download": 123456, "upload": 7890})
        self.assertEqual((data["today"], data["from"], data["to"]),
                         (TODAY, "2026-11-30", TODAY))
        self.assertEqual(data["profiles"][1]["ipFilters"][0],
                         {"include": False, "pattern": "10.0.*.*"})
        # The CSV and the JSON carry the same days.
        csv = self.run_report("--report", "--format", "csv").stdout.decode().split("\r\n")
        json_rows = sum(len(p["days"]) for p in data["profiles"])
        self.assertEqual(json_rows, len(csv) - 2)  # header and the empty end

    def test_promtool_accepts_the_metrics(self):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool (Debian package prometheus) is needed")
        result = self.run_report("--report", "--format", "prometheus")
        self.assertEqual(result.returncode, 0)
        check = subprocess.run([promtool, "check", "metrics"], input=result.stdout,
                               capture_output=True, timeout=20)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")


class ReadOnly(ReportCase):
    def test_an_unreadable_file_is_named_and_the_others_reported_and_nothing_changes(self):
        profiles = os.path.join(self.work, "profiles")
        with open(os.path.join(profiles, "broken.xml"), "w") as f:
            f.write("this is not a profile")
        # What a save interrupted by a crash leaves; the window's load removes it, a report not.
        with open(os.path.join(profiles, ".ratewick-save-1.tmp"), "w") as f:
            f.write("partial")
        before = tree_state(self.work)
        result = self.run_report("--report", "--format", "csv")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"profiles/broken.xml", result.stderr)
        self.assertEqual(result.stdout.decode(), self.golden("newyear.csv").decode())
        self.assertEqual(tree_state(self.work), before)

    def test_two_files_of_one_name_are_reported_as_the_window_names_them(self):
        # A copy made by hand: the name's own file (Work.xml) keeps the name, the other is
        # "Work (2)", as in the window; a report of one would hide the other's history.
        profiles = os.path.join(self.work, "profiles")
        with open(os.path.join(profiles, "work.xml"), "rb") as f:
            copy = f.read().replace(b">1500000<", b">777<")
        with open(os.path.join(profiles, "A copy.xml"), "wb") as f:
            f.write(copy)
        os.rename(os.path.join(profiles, "work.xml"), os.path.join(profiles, "Work.xml"))
        result = self.run_report("--report", "--format", "csv", "--profile", "Work (2)",
                                 "--profile", "Work", "--from", TODAY)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, b"date,profile,download,upload\r\n"
                                        b"2027-01-02,Work (2),777,0\r\n"
                                        b"2027-01-02,Work,1500000,0\r\n")

    def test_an_empty_profiles_directory_is_an_empty_report(self):
        profiles = os.path.join(self.work, "profiles")
        for name in os.listdir(profiles):
            os.remove(os.path.join(profiles, name))
        for args, out in ((["--report"], b"No profiles.\n"),
                          (["--report", "--format", "csv"], b"date,profile,download,upload\r\n"),
                          (["--report", "--format", "prometheus"], b"")):
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, out, b""))

    def test_a_missing_profiles_directory_is_said(self):
        shutil.rmtree(os.path.join(self.work, "profiles"))
        result = self.run_report("--report")
        self.assertEqual(result.returncode, 1)
        missing = os.path.join(self.tmp, "data", "ratewick", "profiles/")
        self.assertIn(b"cannot read " + missing.encode(), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "profiles")))
        self.assertFalse(os.path.exists(missing))

    def test_started_elsewhere_it_reads_the_data_directory_or_the_one_named(self):
        # The launcher starts the window in the data directory; a report started anywhere
        # else (a checkout, the home directory) reads the same profiles.
        data = os.path.join(self.tmp, "data", "ratewick")
        os.makedirs(data)
        shutil.move(os.path.join(self.work, "profiles"), data)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        for folder, args in ((elsewhere, ["--report"]),
                             (other, ["--report", "--data-dir", data]),
                             (other, ["--report", "--data-dir=" + data + "/"])):
            with self.subTest(folder=folder, args=args):
                result = self.run_in(folder, *args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), self.golden("newyear.txt").decode())
        # Named, another directory is read even where the data directory has profiles.
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(os.path.join(empty, "profiles"))
        result = self.run_in(elsewhere, "--report", "--data-dir", empty, "--format", "csv")
        self.assertEqual((result.returncode, result.stdout), (0, b"date,profile,download,upload\r\n"))


class PlanGaps(ReportCase):
    def test_the_window_s_counting_record_beside_the_profiles_gives_the_plan_s_gaps(self):
        # The Mobile plan's period began 2026-12-20; the window ran three days of it, then
        # not for two, then up to the end of the report's day.
        start = 1797724800  # 2026-12-20 00:00 UTC
        end = 1798934400  # 2027-01-03 00:00 UTC
        with open(os.path.join(self.work, "counting-spans"), "w") as f:
            f.write(f"{start}\t{start + 3 * 86400}\n{start + 5 * 86400}\t{end}\n")
        text = self.run_report("--report", "--profile", "Mobile")
        self.assertEqual((text.returncode, text.stderr), (0, b""))
        self.assertIn("  Ratewick did not run for 2 days this period\n", text.stdout.decode())
        metrics = self.run_report("--report", "--format", "prometheus")
        self.assertIn('ratewick_plan_uncounted_seconds{profile="Mobile"} 172800\n',
                      metrics.stdout.decode())
        # A record that is not one is said, and the report goes on without gaps.
        os.remove(os.path.join(self.work, "counting-spans"))
        os.mkdir(os.path.join(self.work, "counting-spans"))
        text = self.run_report("--report", "--profile", "Mobile")
        self.assertEqual(text.returncode, 0)
        self.assertIn(b"counting record", text.stderr)
        self.assertNotIn("did not run", text.stdout.decode())


BY_APP_GOLDEN = [
    (["--report", "--by", "app"], "newyear-apps.txt"),
    (["--report", "--by", "app", "--bytes", "--profile", "Mobile", "--from", "2026-12-25",
      "--to", "2027-01-01"], "newyear-apps-mobile-range.txt"),
    (["--report", "--by=app", "--format", "csv"], "newyear-apps.csv"),
    (["--report", "--format", "json", "--by", "app"], "newyear-apps.json"),
    (["--report", "--by", "app", "--format", "prometheus"], "newyear-apps.prom"),
]


class ByApp(ReportCase):
    def test_each_format_matches_its_golden_output_and_leaves_the_files_as_they_were(self):
        apps = self.make_apps()
        os.chmod(apps, 0o640)  # a mode the report must not narrow as the program would
        before = tree_state(self.work)
        self.assertEqual(sorted(before), ["apps.sqlite", "profiles/home.xml",
                                          "profiles/mobile.xml", "profiles/odd.xml",
                                          "profiles/work.xml"])
        for args, name in BY_APP_GOLDEN:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), self.golden(name).decode())
                self.assertEqual(tree_state(self.work), before)
        # Without --by app the store changes nothing in any format.
        for args, name in Golden.CASES:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), self.golden(name).decode())

    def test_the_applications_add_up_to_the_profiles(self):
        self.make_apps()
        data = json.loads(self.run_report("--report", "--format", "json", "--by", "app").stdout)
        for profile in data["profiles"]:
            with self.subTest(profile=profile["name"]):
                for direction in ("download", "upload"):
                    self.assertEqual(sum(a[direction] for a in profile["apps"]),
                                     sum(d[direction] for d in profile["days"]))
        csv = self.run_report("--report", "--format", "csv", "--by", "app").stdout.decode()
        self.assertNotIn("Gone", csv)
        result = self.run_report("--report", "--format", "prometheus", "--by", "app")
        check = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"],
                               input=result.stdout, capture_output=True, timeout=20)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))

    def test_the_days_and_profiles_asked_for_are_the_rows(self):
        self.make_apps()
        result = self.run_report("--report", "--by", "app", "--format", "csv", "--profile",
                                 "Work", "--profile", "Home, \"main\"", "--from", "2026-12-31",
                                 "--to", "2027-01-01")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode(),
                         "date,profile,app,name,download,upload\r\n"
                         "2026-12-31,Work,code,Visual Studio Code,10000000,20000000\r\n"
                         "2026-12-31,\"Home, \"\"main\"\"\",firefox,Firefox,2000000,500000\r\n"
                         "2026-12-31,\"Home, \"\"main\"\"\",org.gnome.Evolution,"
                         "\"Evolution, mail\",1000000,500000\r\n"
                         "2027-01-01,\"Home, \"\"main\"\"\",firefox,Firefox Web Browser,"
                         "2500000,500000\r\n")

    def test_started_elsewhere_it_reads_the_data_directorys_store(self):
        data = os.path.join(self.tmp, "data", "ratewick")
        os.makedirs(data)
        shutil.move(os.path.join(self.work, "profiles"), data)
        self.make_apps(data)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        for args in (["--report", "--by", "app", "--format", "csv"],
                     ["--report", "--by", "app", "--format", "csv", "--data-dir", data + "/"]):
            with self.subTest(args=args):
                result = self.run_in(elsewhere, *args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), self.golden("newyear-apps.csv").decode())

    def test_a_missing_damaged_or_later_store_is_one_line_and_left_as_it_was(self):
        def damaged(path):
            with open(path, "r+b") as f:
                f.seek(4096)
                f.write(b"\xa5" * 4096)

        def later(path):
            db = sqlite3.connect(path)
            db.execute("PRAGMA user_version = 7")
            db.commit()
            db.close()

        def garbage(path):
            with open(path, "wb") as f:
                f.write(b"not a database" * 500)

        # (what is done to the store, what the line says)
        cases = [(None, "no application totals have been kept yet: "),
                 (damaged, "is damaged"),
                 (garbage, "is damaged"),
                 (later, "was written by a later version of ratewick (schema 7)")]
        formats = (["--format", "text"], ["--format", "csv"], ["--format", "json"],
                   ["--format", "prometheus"])
        for change, says in cases:
            apps = os.path.join(self.work, "apps.sqlite")
            for name in os.listdir(self.work):
                if name.startswith("apps.sqlite"):
                    os.remove(os.path.join(self.work, name))
            if change is not None:
                self.make_apps()
                change(apps)
                os.chmod(apps, 0o644)
            before = tree_state(self.work)
            for args in formats:
                with self.subTest(change=says, args=args):
                    result = self.run_report("--report", "--by", "app", *args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("ratewick: "), lines[0])
                    self.assertIn(says, lines[0].lower())
                    self.assertIn("apps.sqlite", lines[0])
                    self.assertEqual(tree_state(self.work), before)


BY_NETWORK_GOLDEN = [
    (["--report", "--by", "network"], "newyear-networks.txt"),
    (["--report", "--by", "network", "--bytes", "--profile", "Work", "--from", "2026-12-31",
      "--to", "2027-01-01"], "newyear-networks-range.txt"),
    (["--report", "--by=network", "--format", "csv"], "newyear-networks.csv"),
    (["--report", "--format", "json", "--by", "network"], "newyear-networks.json"),
    (["--report", "--by", "network", "--format", "prometheus"], "newyear-networks.prom"),
]


class ByNetwork(ReportCase):
    def make_networks(self):
        subprocess.run([ARGS.make_networks, self.work,
                        os.path.join(ARGS.fixtures, "newyear-networks.tsv")], check=True,
                       timeout=20)

    def test_each_format_matches_its_golden_output_and_leaves_the_files_as_they_were(self):
        self.make_networks()
        before = tree_state(self.work)
        for args, name in BY_NETWORK_GOLDEN:
            with self.subTest(args=args):
                result = self.run_report(*args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), self.golden(name).decode())
                self.assertEqual(tree_state(self.work), before)
        result = self.run_report("--report", "--format", "prometheus", "--by", "network")
        check = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"],
                               input=result.stdout, capture_output=True, timeout=20)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))
        data = json.loads(self.run_report("--report", "--format", "json", "--by",
                                          "network").stdout)
        self.assertEqual(data["from"], "2026-11-20", "the networks' days are listed too")

    def test_a_missing_store_is_one_line(self):
        for args in (["--format", "text"], ["--format", "csv"], ["--format", "json"],
                     ["--format", "prometheus"]):
            with self.subTest(args=args):
                result = self.run_report("--report", "--by", "network", *args)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("no network totals have been kept yet", lines[0])
                self.assertIn("networks.sqlite", lines[0])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--make-apps", required=True)
    parser.add_argument("--make-networks", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
