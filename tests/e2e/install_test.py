#!/usr/bin/env python3
"""Installation checks.

  install_test.py --build-dir DIR install   `cmake --install` into a DESTDIR and checks what
                                            lands where desktops look for it.
  install_test.py --build-dir DIR package   builds the Debian package with CPack, installs it
                                            with dpkg, checks who may capture, starts the
                                            program as a member of the capture group and
                                            as an outsider under Xvfb, and removes the
                                            package again. Runs only when
                                            RATEWICK_PACKAGE_TEST=1 (it changes the machine).
Exit code 0 pass, 1 fail, 77 skipped.
"""

import argparse
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rwe2e  # noqa: E402
from rwe2e import APP_ADDRESS, check, log, run  # noqa: E402

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def check_tree(root, prefix="usr"):
    """The installed files under root/prefix; returns the launcher's path."""
    base = os.path.join(root, prefix)
    launcher = os.path.join(base, "bin", "ratewick")
    check(os.access(launcher, os.X_OK), "no executable launcher at bin/ratewick")
    with open(launcher) as f:
        text = f.read()
    check(text.startswith("#!/bin/sh"), "the launcher is not a shell script")
    run(["sh", "-n", launcher])
    # The windows' program and the capture program, each named relative to the launcher.
    for variable, name in (("binary", "ratewick"), ("capture", "ratewick-capture")):
        program = os.path.join(base, "libexec", "ratewick", name)
        check(os.path.isfile(program), "no program at libexec/ratewick/" + name)
        with open(program, "rb") as f:
            check(f.read(4) == b"\x7fELF", "libexec/ratewick/%s is not a program" % name)
        match = re.search(r'^%s="\$here/([^"]+)"$' % variable, text, re.M)
        check(match is not None, "the launcher does not name %s relative to itself" % name)
        check(os.path.realpath(os.path.join(os.path.dirname(launcher), match.group(1))) ==
              os.path.realpath(program), "the launcher points at %s" % match.group(1))
    binary = os.path.join(base, "libexec", "ratewick", "ratewick")
    check("ratewick/profiles" in text or '"$data_dir/profiles"' in text,
          "the launcher does not create the profiles directory")

    # The manual: HTML where Help -> Manual looks for it (the program names it relative to
    # itself), and the man page.
    manual = os.path.join(base, "share", "doc", "ratewick", "manual.html")
    check(os.path.isfile(manual), "no HTML manual at share/doc/ratewick/manual.html")
    with open(manual, encoding="utf-8") as f:
        check("<title>Ratewick manual</title>" in f.read(), "manual.html is not the manual")
    with open(binary, "rb") as f:
        data = f.read()
    tail = "share/doc/ratewick/manual.html"
    names = [n.decode() for n in re.findall(rb"[\w./-]*" + re.escape(tail.encode()), data)]
    # The toolkit's string literals are UTF-16.
    names += [n.decode("utf-16-le") for n in re.findall(
        rb"(?:[\w./-]\x00)*" + re.escape(tail.encode("utf-16-le")), data)]
    check(names, "the program does not name the manual")
    check(any(os.path.realpath(os.path.join(os.path.dirname(binary), n)) ==
              os.path.realpath(manual) for n in names),
          "the program looks for the manual at %s" % names)
    man_page = os.path.join(base, "share", "man", "man1", "ratewick.1.gz")
    check(os.path.isfile(man_page), "no man page ratewick(1), compressed as Debian installs them")
    if shutil.which("man"):
        result = run(["man", "--warnings", "-l", man_page], check_rc=False,
                     env=dict(os.environ, MANPAGER="cat", PAGER="cat"))
        check(result.returncode == 0 and not result.stderr.strip(),
              "man reports: " + result.stderr)

    desktop = os.path.join(base, "share", "applications", "ratewick.desktop")
    metainfo = os.path.join(base, "share", "metainfo", "org.ratewick.Ratewick.metainfo.xml")
    check(os.path.isfile(desktop), "no desktop entry")
    check(os.path.isfile(metainfo), "no metainfo file")
    with open(desktop) as f:
        entries = dict(line.strip().split("=", 1) for line in f if "=" in line)
    check(entries.get("Exec", "").split()[0] == "ratewick",
          "the desktop entry does not start the launcher")
    check(entries.get("Icon") == "ratewick", "the desktop entry names another icon")
    check({"Network", "Monitor"} <= set(entries.get("Categories", "").split(";")),
          "the desktop entry is not in Network;Monitor")
    icons = os.path.join(base, "share", "icons", "hicolor")
    check(os.path.isfile(os.path.join(icons, "scalable", "apps", "ratewick.svg")),
          "no scalable icon")
    for size in ICON_SIZES:
        path = os.path.join(icons, "%dx%d" % (size, size), "apps", "ratewick.png")
        check(os.path.isfile(path), "no %dx%d icon" % (size, size))
        with open(path, "rb") as f:
            header = f.read(24)
        check(header[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
        width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
        check((width, height) == (size, size), "%s is %dx%d" % (path, width, height))

    if shutil.which("desktop-file-validate"):
        result = run(["desktop-file-validate", desktop], check_rc=False)
        check(result.returncode == 0 and not result.stdout.strip(),
              "desktop-file-validate: " + result.stdout + result.stderr)
    else:
        log("desktop-file-validate is not installed; desktop entry not validated")
    if shutil.which("appstreamcli"):
        result = run(["appstreamcli", "validate", "--no-net", metainfo], check_rc=False)
        check(result.returncode == 0, "appstreamcli validate: " + result.stdout + result.stderr)
    else:
        log("appstreamcli is not installed; metainfo not validated")
    return launcher


def check_data_directory(launcher, destdir):
    """The launcher starts the program in ${XDG_DATA_HOME:-~/.local/share}/ratewick, ignoring a
    relative XDG_DATA_HOME; the program is replaced by a stub that prints where it started."""
    binary = os.path.join(destdir, "usr", "libexec", "ratewick", "ratewick")
    real = binary + ".real"
    os.rename(binary, real)
    try:
        with open(binary, "w") as f:
            f.write("#!/bin/sh\npwd\n")
        os.chmod(binary, 0o755)
        with tempfile.TemporaryDirectory(prefix="ratewick-home-") as home:
            cases = (("absolute", os.path.join(home, "data"), os.path.join(home, "data")),
                     ("relative", "relative/data", os.path.join(home, ".local", "share")),
                     ("unset", None, os.path.join(home, ".local", "share")))
            for what, value, expected_home in cases:
                env = {"HOME": home, "PATH": "/usr/bin:/bin"}
                if value is not None:
                    env["XDG_DATA_HOME"] = value
                started = subprocess.run([launcher], env=env, cwd=home, capture_output=True,
                                         text=True, timeout=30)
                check(started.returncode == 0, "the launcher failed (%s XDG_DATA_HOME): %s" % (
                    what, started.stderr))
                where = started.stdout.strip()
                check(where == os.path.join(expected_home, "ratewick"),
                      "%s XDG_DATA_HOME: started in %s" % (what, where))
                check(os.path.isdir(os.path.join(where, "profiles")),
                      "no profiles folder in %s" % where)
            check(not os.path.exists(os.path.join(home, "relative")),
                  "a relative XDG_DATA_HOME was used")
    finally:
        os.remove(binary)
        os.rename(real, binary)
    log("the launcher uses an absolute XDG_DATA_HOME and ignores a relative one")


def install_case(build_dir):
    with tempfile.TemporaryDirectory(prefix="ratewick-install-") as destdir:
        env = dict(os.environ, DESTDIR=destdir)
        run(["cmake", "--install", build_dir, "--prefix", "/usr"], env=env, timeout=120)
        launcher = check_tree(destdir)
        check_data_directory(launcher, destdir)
        installed = sorted(os.path.relpath(os.path.join(d, f), destdir)
                           for d, _, files in os.walk(destdir) for f in files)
        log("installed %d files:\n  %s" % (len(installed), "\n  ".join(installed)))


# How long a package operation waits for another installation (apt, unattended-upgrades, a
# parallel test run) to let go of the package manager's lock.
PACKAGE_LOCK_TIMEOUT = 600


def package_manager(argv, timeout=PACKAGE_LOCK_TIMEOUT + 300, env=None):
    """Runs dpkg or apt-get, waiting for the package manager's lock instead of failing while
    another installation holds it. apt-get waits by itself (DPkg::Lock::Timeout); dpkg has no
    such option, so it is started again while it reports the lock as taken."""
    if argv[0] == "apt-get":
        argv = [argv[0], "-o", "DPkg::Lock::Timeout=%d" % PACKAGE_LOCK_TIMEOUT] + argv[1:]
    deadline = time.monotonic() + PACKAGE_LOCK_TIMEOUT
    waited = False
    while True:
        result = run(argv, check_rc=False, timeout=timeout, env=env)
        locked = result.returncode != 0 and re.search(
            r"lock(ed)? .*(another process|held by)|could not get lock|unable to (acquire|"
            r"lock)", result.stderr, re.I)
        if not locked or time.monotonic() > deadline:
            if waited:
                log("%s: the package manager's lock was free again" % argv[0])
            return result
        if not waited:
            log("%s: waiting for another installation to finish: %s" % (
                argv[0], result.stderr.strip().splitlines()[0]))
            waited = True
        time.sleep(2)


def dpkg_installed(package):
    result = run(["dpkg-query", "-W", "-f=${Status}", package], check_rc=False)
    return "install ok installed" in result.stdout


GROUP = "ratewick"
MEMBER = "rwpkgtest"  # made by the test: the user who "installed through sudo"
OUTSIDER = "nobody"  # never in the group


def package_case(build_dir):
    if os.environ.get("RATEWICK_PACKAGE_TEST") != "1":
        rwe2e.skip("set RATEWICK_PACKAGE_TEST=1 to build, install and remove the package")
    rwe2e.require_environment(("cpack", "dpkg", "dpkg-deb", "getcap", "ip", "Xvfb", "xdotool",
                               "setpriv", "useradd", "userdel", "sg"))
    if dpkg_installed("ratewick"):
        rwe2e.skip("a ratewick package is already installed here; not touching it")
    group_existed = run(["getent", "group", GROUP], check_rc=False).returncode == 0
    with tempfile.TemporaryDirectory(prefix="ratewick-package-") as out:
        started = time.monotonic()
        run(["cpack", "-G", "DEB", "-B", out], cwd=build_dir, timeout=600)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        check(len(debs) == 1, "cpack made %s" % debs)
        deb = os.path.join(out, debs[0])
        log("built %s in %.1f s" % (debs[0], time.monotonic() - started))

        control = run(["dpkg-deb", "-f", deb]).stdout
        log(control.strip())
        depends = re.search(r"^Depends: (.*)$", control, re.M)
        check(depends is not None, "the package declares no dependencies")
        for needed in ("libcap2-bin", "adduser", "libqt6widgets6", "libxerces-c", "qt6-wayland"):
            check(needed in depends.group(1), "the package does not depend on " + needed)
        contents = run(["dpkg-deb", "-c", deb]).stdout
        for path in ("./usr/bin/ratewick", "./usr/libexec/ratewick/ratewick",
                     "./usr/libexec/ratewick/ratewick-capture",
                     "./usr/share/applications/ratewick.desktop",
                     "./usr/share/doc/ratewick/manual.html", "./usr/share/man/man1/ratewick.1.gz"):
            check(path in contents, "the package lacks " + path)

        installed = False
        run(["userdel", MEMBER], check_rc=False)
        run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", MEMBER])
        try:
            # As `sudo apt install ./ratewick.deb` run by MEMBER would.
            env = dict(os.environ, SUDO_USER=MEMBER, DEBIAN_FRONTEND="noninteractive")
            result = package_manager(["dpkg", "-i", deb], env=env)
            installed = True
            log(result.stdout.strip())
            if result.returncode != 0:
                log("dpkg -i: %s; resolving dependencies" % result.stderr.strip())
                fixed = package_manager(["apt-get", "-f", "install", "-y", "-q"], env=env)
                check(fixed.returncode == 0, "apt-get -f install failed:\n" + fixed.stdout +
                      fixed.stderr)
            check(dpkg_installed("ratewick"), "the package is not installed")
            check("sudo adduser USER ratewick" in result.stdout,
                  "the post-install step does not say how to add users")
            check_capture_rights()
            check(GROUP in run(["id", "-nG", MEMBER]).stdout.split(),
                  "the installing user was not added to the group")
            check_tree("/")
            # MEMBER's session started before the installation: its processes lack the group.
            start_as_user("/usr/bin/ratewick", MEMBER, expect_capture=True)
            start_as_user("/usr/bin/ratewick", MEMBER, expect_capture=True, signal_top=True)
            start_as_user("/usr/bin/ratewick", OUTSIDER, expect_capture=False)
            check_upgrade_keeps_choices(deb, env)
        finally:
            if installed:
                package_manager(["dpkg", "-r", "ratewick"])
            run(["userdel", MEMBER], check_rc=False)
            if not group_existed:
                run(["groupdel", GROUP], check_rc=False)
        check(not dpkg_installed("ratewick"), "dpkg -r left the package installed")
        check(not os.path.exists("/usr/bin/ratewick"), "dpkg -r left /usr/bin/ratewick behind")


def check_upgrade_keeps_choices(deb, env):
    """An upgrade (the package installed again, through sudo by the same user) undoes none of
    the administrator's choices: a user taken out of the group stays out, and the owner and mode
    set for the capture program with dpkg-statoverride stay."""
    capture = "/usr/libexec/ratewick/ratewick-capture"
    run(["gpasswd", "-d", MEMBER, GROUP])
    run(["dpkg-statoverride", "--update", "--add", "root", "root", "0700", capture])
    try:
        result = package_manager(["dpkg", "-i", deb], env=env)
        check(result.returncode == 0, "installing again failed:\n" + result.stdout +
              result.stderr)
        check(GROUP not in run(["id", "-nG", MEMBER]).stdout.split(),
              "the upgrade added the user to the group again")
        info = os.stat(capture)
        check((info.st_uid, info.st_gid, info.st_mode & 0o7777) == (0, 0, 0o700),
              "the upgrade replaced the override: %d:%d %o" % (
                  info.st_uid, info.st_gid, info.st_mode & 0o7777))
        log("an upgrade kept the group's members and the capture program's override")
    finally:
        run(["dpkg-statoverride", "--remove", capture], check_rc=False)


def check_capture_rights():
    """Only the capture program carries cap_net_raw, and only the group may run it."""
    capture = "/usr/libexec/ratewick/ratewick-capture"
    caps = run(["getcap", capture]).stdout
    check("cap_net_raw" in caps, "the capture program lacks cap_net_raw: %r" % caps)
    log("getcap: " + caps.strip())
    check(run(["getcap", "/usr/libexec/ratewick/ratewick"]).stdout.strip() == "",
          "the windows' program carries a capability")
    info = os.stat(capture)
    check(info.st_uid == 0 and info.st_gid == grp.getgrnam(GROUP).gr_gid,
          "the capture program is not root:%s" % GROUP)
    check(info.st_mode & 0o7777 == 0o750,
          "the capture program's mode is %o, not 750" % (info.st_mode & 0o7777))


def program_process(top):
    """The pid of the process named "ratewick" at or below `top` (the launcher execs it, or
    starts it under sg), or None."""
    try:
        with open("/proc/%d/comm" % top) as f:
            if f.read().strip() == "ratewick":
                return top
    except OSError:
        pass
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % entry) as f:
                    name = f.read().strip()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), name))
    queue = [top]
    while queue:
        pid = queue.pop()
        for child, name in children.get(pid, []):
            if name == "ratewick":
                return child
            queue.append(child)
    return None


def start_as_user(launcher, user, expect_capture, signal_top=False):
    """Starts the installed program through its launcher as `user`, with no supplementary
    groups (a session that began before the installation), in a private network namespace
    with one address. A member of the group counts (no Error box) at once; anyone else gets
    the packet listener's "Error" box. Either way SIGTERM, sent to the program as the end of a
    session sends it to every process, saves the Default profile in the data directory and
    ends the launch with exit code 0. With `signal_top`, SIGTERM goes to the launched process
    instead (sg, for a new member of the group): the program still saves and ends."""
    entry = pwd.getpwnam(user)
    with rwe2e.Sandbox() as box:
        home = os.path.join(box.tmp, "home")
        os.makedirs(home)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        env = box.program_env(home)
        del env["XDG_DATA_HOME"]  # the launcher's default, ~/.local/share/ratewick
        os.chown(env["XDG_RUNTIME_DIR"], entry.pw_uid, entry.pw_gid)
        argv = ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
                "--clear-groups", launcher]
        launched = box.spawn(box.ns_exec(box.app_ns, argv), "ratewick.log", cwd="/", env=env)
        if expect_capture:
            _, waited = rwe2e.wait_for_window(box.display, "Ratewick", launched, 30)
            log("%s: installed program's window shown %.3f s after launch" % (user, waited))
            time.sleep(1.5)
            check(not rwe2e.find_windows(box.display, "Error"),
                  "the packet listener did not start for a member of the group")
        else:
            # The start-up's box comes before the window.
            _, waited = rwe2e.wait_for_window(box.display, "Error", launched, 30)
            log("%s: \"Failed to start\" box shown %.3f s after launch" % (user, waited))
        program = program_process(launched.pid) or launched.pid
        if signal_top:
            launched.terminate()
            launched.wait(timeout=30)
            deadline = time.monotonic() + 10
            while os.path.exists("/proc/%d" % program) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(not os.path.exists("/proc/%d" % program),
                  "the program outlived the process it was started under")
        else:
            os.kill(program, signal.SIGTERM)
            launched.wait(timeout=30)
            check(launched.returncode == 0, "ended with %s:\n%s" % (
                launched.returncode, rwe2e.tail(launched.log_path)))
        saved = os.path.join(home, ".local", "share", "ratewick", "profiles", "Default.xml")
        check(os.path.isfile(saved), "no Default.xml in the data directory")
        with open(saved, "rb") as f:
            check(("<ip>%s</ip>" % APP_ADDRESS).encode() in f.read(),
                  "Default.xml is not bound to the namespace's address")
        check(os.stat(saved).st_uid == entry.pw_uid, "Default.xml is not the user's")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("case", choices=["install", "package"])
    args = parser.parse_args()
    case = install_case if args.case == "install" else package_case
    return rwe2e.run_case(lambda: case(args.build_dir))


if __name__ == "__main__":
    sys.exit(main())
