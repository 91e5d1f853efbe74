"""cmake --install and the Debian package put the daemon and its unit where systemd looks."""

import configparser
import gzip
import os
import re
import shutil
import stat
import subprocess
import time
import urllib.request

import pytest

BUILD_DIR = os.environ["KORVANE_BUILD_DIR"]
PACKAGE = "korvane-server"
UNIT = "korvane-server.service"
# The unit's earlier name, kept as an alias.
UNIT_ALIAS = "korvane_server.service"
# korvane_web's unit, which nothing enables.
WEB_UNIT = "korvane-web.service"
UNITS = [UNIT, WEB_UNIT]
PROGRAMS = ["korvane_server", "korvane_safe_stop", "korvanectl", "korvane_web", "korvane_tune", "korvane_record_run"]
MAINTAINER_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "debian")


def read_unit(path):
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read(path)
    return unit


def assert_executable(path):
    mode = os.stat(path).st_mode
    assert stat.S_ISREG(mode) and mode & stat.S_IXUSR, path


@pytest.mark.parametrize("layout", ["prefix", "destdir"])
def test_install_puts_binary_and_unit_in_place(tmp_path, layout):
    if layout == "prefix":
        prefix, root, environment = str(tmp_path / "staging"), "", dict(os.environ)
    else:
        prefix, root = "/usr", str(tmp_path / "root")
        environment = dict(os.environ, DESTDIR=root)
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, env=environment,
                   capture_output=True)
    staged = root + prefix

    for program in PROGRAMS:
        assert_executable(staged + "/bin/" + program)
        assert os.path.isfile(staged + "/share/man/man1/%s.1.gz" % program), program
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane_web/static/index.html")
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane/client.py")
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane/Korvane_pb2.py")

    unit_dir = staged + "/lib/systemd/system/"
    unit = read_unit(unit_dir + UNIT)
    assert os.readlink(unit_dir + UNIT_ALIAS) == UNIT
    service = unit["Service"]
    # The unit names the binary where it runs, never the staging directory.
    assert service["ExecStart"] == prefix + "/bin/korvane_server"
    assert service["Type"] == "notify"
    assert service["Restart"] == "always"
    # After every end of the daemon, the motors are stopped by a program of their own.
    assert_executable(staged + "/bin/korvane_safe_stop")
    assert service["ExecStopPost"] == prefix + "/bin/korvane_safe_stop"
    assert service["WatchdogSec"] == "2s"
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    assert "PrivateTmp" not in service
    web_service = read_unit(unit_dir + WEB_UNIT)["Service"]
    assert web_service["ExecStart"] == prefix + "/bin/korvane_web --bind 127.0.0.1"

    # Completion, man page and the package's documents.
    assert os.path.isfile(staged + "/share/bash-completion/completions/korvanectl")
    for document in ("copyright", "changelog.gz", "README.md"):
        assert os.path.isfile(staged + "/share/doc/" + PACKAGE + "/" + document), document
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane/py.typed")


@pytest.fixture(scope="module")
def staged_prefix(tmp_path_factory):
    """One cmake --install for the tests that only read what it staged."""
    prefix = str(tmp_path_factory.mktemp("staging"))
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)
    return prefix


@pytest.fixture
def installed_unit(staged_prefix):
    return staged_prefix + "/lib/systemd/system/" + UNIT


@pytest.fixture(params=UNITS)
def each_installed_unit(request, staged_prefix):
    return request.param, staged_prefix + "/lib/systemd/system/" + request.param


def test_installed_python_package_imports_its_own_messages(tmp_path, staged_prefix):
    environment = {"PATH": os.environ["PATH"], "PYTHONPATH": staged_prefix + "/lib/python3/dist-packages"}
    result = subprocess.run(["/usr/bin/python3", "-c", "import korvane; print(korvane._messages.pb.__name__)"],
                            env=environment, capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "korvane.Korvane_pb2"


def test_installed_unit_passes_systemd_verify(each_installed_unit):
    name, path = each_installed_unit
    # --man=no: the unit's man page is installed with it, not on this machine.
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert name not in result.stderr, result.stderr


def test_unit_is_rated_safe_by_systemd_analyze_security(each_installed_unit):
    name, path = each_installed_unit
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", path],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    score = float(re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(name), result.stdout).group(1))
    assert score <= 5.0, result.stdout


def test_web_unit_serves_on_loopback_once_the_daemon_runs(staged_prefix):
    unit = read_unit(staged_prefix + "/lib/systemd/system/" + WEB_UNIT)
    command = unit["Service"]["ExecStart"].split()
    assert command[0] == staged_prefix + "/bin/korvane_web"
    assert command[command.index("--bind") + 1] == "127.0.0.1"
    assert UNIT in unit["Unit"]["After"].split()
    # It reaches /tmp/korvane: the host's /tmp.
    assert "PrivateTmp" not in unit["Service"] and "DynamicUser" not in unit["Service"]


def test_sandbox_leaves_the_socket_and_the_board_devices_reachable(installed_unit):
    service = read_unit(installed_unit)["Service"]
    # Clients on the robot reach the daemon at /tmp/korvane: the host's /tmp, writable.
    assert "PrivateTmp" not in service and "DynamicUser" not in service
    assert service["ProtectSystem"] == "strict"
    assert "/tmp" in service["ReadWritePaths"].split()
    # The SPI device and the GPIO chip of the board reset are the devices it may open.
    assert service.get("PrivateDevices", "no") == "no"
    with open(installed_unit) as unit_file:
        unit_text = unit_file.read()
    assert "DeviceAllow=/dev/spidev1.2 rw" in unit_text
    assert "DeviceAllow=/dev/gpiochip0 rw" in unit_text
    assert "User" not in service  # root-owned device files on any image, without capabilities
    assert service["CapabilityBoundingSet"] == ""


def test_unit_gives_up_when_every_start_fails(installed_unit):
    unit = read_unit(installed_unit)
    interval_s = int(unit["Unit"]["StartLimitIntervalSec"])
    burst = int(unit["Unit"]["StartLimitBurst"])
    restart_s = int(unit["Service"]["RestartSec"])
    # Without the SPI device the daemon fails within a second of each start: that many
    # starts fit in the interval, so the limit is reached instead of restarting for ever.
    assert 0 < burst * (restart_s + 1) < interval_s


@pytest.fixture(scope="module")
def built_packages(tmp_path_factory):
    """The package and its debug package, built once: cpack takes seconds, and the tests only
    read the two files."""
    directory = tmp_path_factory.mktemp("packages")
    subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(directory)],
                   check=True, capture_output=True)
    names = os.listdir(directory)
    packages = [name for name in names if name.endswith(".deb")]
    debug_packages = [name for name in names if name.endswith(".ddeb")]
    assert len(packages) == 1 and len(debug_packages) == 1, names
    return str(directory / packages[0]), str(directory / debug_packages[0])


def build_id(path):
    notes = subprocess.run(["readelf", "-n", path], check=True, capture_output=True, text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def section_names(path):
    return subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True).stdout


def test_package_binaries_are_stripped_and_their_symbols_are_in_the_debug_package(tmp_path, built_packages):
    package, debug_package = built_packages
    assert subprocess.run(["dpkg-deb", "-f", debug_package, "Package"], check=True, capture_output=True,
                          text=True).stdout.strip() == PACKAGE + "-dbgsym"
    unpacked, debug_unpacked = tmp_path / "unpacked", tmp_path / "debug"
    subprocess.run(["dpkg-deb", "-x", package, str(unpacked)], check=True)
    subprocess.run(["dpkg-deb", "-x", debug_package, str(debug_unpacked)], check=True)
    for program in ("korvane_server", "korvanectl"):
        binary = str(unpacked / "usr/bin" / program)
        assert ".symtab" not in section_names(binary) and ".debug_info" not in section_names(binary), program
        identity = build_id(binary)
        symbols = debug_unpacked / "usr/lib/debug/.build-id" / identity[:2] / (identity[2:] + ".debug")
        assert ".debug_info" in section_names(str(symbols)), program


@pytest.fixture
def scratch_root(tmp_path):
    root = tmp_path / "root"
    for directory in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        (root / directory).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    return root


def dpkg(root, *args):
    # The maintainer scripts run on this machine with DPKG_ROOT set, and leave its systemd alone.
    return subprocess.run(["dpkg", "--root=%s" % root, "--force-script-chrootless", "--force-depends",
                           "--force-not-root", "--log=/dev/null", *args], capture_output=True, text=True)


def test_package_installs_into_a_scratch_root_and_purges_cleanly(scratch_root, built_packages):
    package, _ = built_packages
    installed = dpkg(scratch_root, "-i", package)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    status = dpkg(scratch_root, "-s", PACKAGE).stdout
    assert "Status: install ok installed" in status
    assert_executable(str(scratch_root / "usr/bin/korvane_server"))
    assert os.readlink(str(scratch_root / "usr/lib/systemd/system" / UNIT_ALIAS)) == UNIT

    purged = dpkg(scratch_root, "--purge", PACKAGE)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert not (scratch_root / "usr/bin/korvane_server").exists()
    assert not (scratch_root / "usr/lib/systemd/system" / UNIT).exists()


BOTH_UNITS = " ".join(UNITS)
MAINTAINER_STEPS = [
    # (script, dpkg's arguments, the systemd calls it makes). Nothing enables a unit: the daemon
    # and the dashboard are started by the person installing.
    ("postinst", ["configure", ""], ["deb-systemd-helper update-state " + BOTH_UNITS,
                                     "systemctl --system daemon-reload"]),
    ("postinst", ["configure", "0.9.0"], ["deb-systemd-helper update-state " + BOTH_UNITS,
                                          "systemctl --system daemon-reload",
                                          "deb-systemd-invoke try-restart " + BOTH_UNITS]),
    ("prerm", ["remove"], ["deb-systemd-invoke stop " + BOTH_UNITS]),
    ("prerm", ["upgrade", "1.0.1"], []),
    ("postrm", ["remove"], ["systemctl --system daemon-reload"]),
    ("postrm", ["purge"], ["deb-systemd-helper purge " + BOTH_UNITS]),
    ("postrm", ["upgrade", "1.0.1"], []),
]


@pytest.mark.parametrize("script,arguments,calls", MAINTAINER_STEPS,
                         ids=["install", "upgrade", "remove-stops", "upgrade-keeps-running", "remove-reloads",
                              "purge-disables", "upgrade-postrm"])
def test_maintainer_scripts_restart_on_upgrade_and_disable_on_purge(tmp_path, script, arguments, calls):
    # Stand-ins for the systemd tools record how they are called, on a machine whose
    # /run/systemd/system says that systemd runs it.
    record = tmp_path / "calls"
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
        stub = stubs / tool
        stub.write_text('#!/bin/sh\necho "%s $*" >> "%s"\n' % (tool, record))
        stub.chmod(0o755)
    environment = {key: value for key, value in os.environ.items() if key != "DPKG_ROOT"}
    environment["PATH"] = "%s:%s" % (stubs, os.environ["PATH"])
    command = 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec sh "$0" "$@"'
    result = subprocess.run(["unshare", "-m", "sh", "-c", command, os.path.join(MAINTAINER_SCRIPTS, script),
                             *arguments], capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    made = record.read_text().splitlines() if record.exists() else []
    assert made == calls


def test_debian_package_holds_the_daemon_and_depends_on_its_libraries(tmp_path, built_packages):
    package, _ = built_packages

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", package, name], check=True, capture_output=True,
                              text=True).stdout.strip()

    assert field("Package") == PACKAGE
    depends = field("Depends")
    for library in ("libprotobuf", "libspdlog", "libsystemd0", "libgpiod", "libstdc++6", "libc6", "init-system-helpers"):
        assert library in depends, depends

    contents = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
    for path in ["./usr/bin/" + program for program in PROGRAMS] + [
                 "./usr/share/man/man1/%s.1.gz" % program for program in PROGRAMS] + [
                 "./usr/lib/systemd/system/" + UNIT, "./usr/lib/systemd/system/" + WEB_UNIT,
                 "./usr/lib/systemd/system/%s -> %s" % (UNIT_ALIAS, UNIT),
                 "./usr/lib/python3/dist-packages/korvane_web/__main__.py",
                 "./usr/lib/python3/dist-packages/korvane_web/static/index.html",
                 "./usr/lib/python3/dist-packages/korvane/Korvane_pb2.py",
                 "./usr/share/doc/%s/copyright" % PACKAGE, "./usr/share/doc/%s/changelog.gz" % PACKAGE,
                 "./usr/share/bash-completion/completions/korvanectl"]:
        assert path in contents, contents

    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", package, str(unpacked)], check=True)
    assert read_unit(str(unpacked / "usr/lib/systemd/system" / UNIT))["Service"]["ExecStart"] == \
        "/usr/bin/korvane_server"


@pytest.fixture(scope="module")
def unpacked_package(tmp_path_factory, built_packages):
    package, _ = built_packages
    unpacked = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", package, str(unpacked)], check=True)
    return unpacked


def see_also_pages(page_text):
    """The (name, section) pairs that a man page's SEE ALSO section names."""
    section = re.search(r'^\.SH "?SEE ALSO"?\n(.*?)(?=^\.SH|\Z)', page_text, re.M | re.S)
    assert section, "no SEE ALSO section"
    text = section.group(1).replace("\\-", "-")
    return re.findall(r"^\.BR? +([\w.-]+) +\((\d)\)", text, re.M)


def test_every_program_has_a_man_page_and_each_see_also_page_is_in_the_package(unpacked_package):
    man_dir = unpacked_package / "usr/share/man"
    programs = sorted(os.listdir(unpacked_package / "usr/bin"))
    assert programs == sorted(PROGRAMS)
    for program in programs:
        page = man_dir / "man1" / (program + ".1.gz")
        assert page.is_file(), program
        references = see_also_pages(gzip.decompress(page.read_bytes()).decode())
        assert references, program
        for name, section in references:
            assert (man_dir / ("man" + section) / ("%s.%s.gz" % (name, section))).is_file(), \
                "%s(1) refers to %s(%s)" % (program, name, section)


def test_package_enables_no_unit_of_its_own(built_packages):
    package, _ = built_packages
    contents = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
    # Links under /etc/systemd would enable a unit at install, before anyone chose to.
    assert "./etc/" not in contents, contents
    for script in ("postinst", "prerm", "postrm"):
        with open(os.path.join(MAINTAINER_SCRIPTS, script)) as text:
            assert not re.search(r"\benable\b", "".join(line for line in text if not line.startswith("#"))), script


@pytest.fixture(scope="module")
def lintian_report(built_packages):
    """One lintian run over the package and its debug package, shared: it takes a few seconds."""
    result = subprocess.run(["lintian", "--no-tag-display-limit", *built_packages], capture_output=True, text=True)
    return result.returncode, [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]


def test_lintian_reports_no_error_and_no_warning(lintian_report):
    status, findings = lintian_report
    assert findings == []
    assert status == 0


def test_debug_package_sums_name_the_paths_it_installs(tmp_path, built_packages):
    _, debug_package = built_packages
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", debug_package, str(control)], check=True)
    unpacked = tmp_path / "files"
    subprocess.run(["dpkg-deb", "-x", debug_package, str(unpacked)], check=True)
    sums = (control / "md5sums").read_text().splitlines()
    listed = sorted(line.split("  ", 1)[1] for line in sums)
    shipped = sorted(os.path.relpath(os.path.join(directory, name), unpacked)
                     for directory, _, names in os.walk(unpacked) for name in names
                     if not os.path.islink(os.path.join(directory, name)))
    assert listed and listed == shipped
    assert all(path.startswith("usr/lib/debug/.build-id/") for path in listed), listed
    check = subprocess.run(["md5sum", "--check", "--strict", str(control / "md5sums")], cwd=unpacked,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def packaged_environment(unpacked_package):
    """The package's own Python modules, not the source tree's."""
    return {"PATH": os.environ["PATH"], "PYTHONPATH": str(unpacked_package / "usr/lib/python3/dist-packages")}


@pytest.mark.parametrize("program", ["korvanectl", "korvane_web", "korvane_tune", "korvane_record_run"])
def test_packaged_program_answers_help(unpacked_package, tmp_path, program):
    result = subprocess.run([str(unpacked_package / "usr/bin" / program), "--help"], capture_output=True,
                            text=True, env=packaged_environment(unpacked_package), cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert program in result.stdout


def test_packaged_korvane_web_serves_its_dashboard_on_loopback(unpacked_package, tmp_path):
    # This test runs in a network namespace of its own: port 8080 is free, and no daemon answers.
    web = subprocess.Popen([str(unpacked_package / "usr/bin/korvane_web"), "--port", "8080", "--bind", "127.0.0.1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=packaged_environment(unpacked_package), cwd=tmp_path)
    try:
        page = None
        deadline = time.monotonic() + 60
        while page is None and time.monotonic() < deadline and web.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:8080/", timeout=5) as response:
                    page = response.read().decode()
            except OSError:
                time.sleep(0.2)
        assert page is not None, "korvane_web did not serve (status %s)" % web.poll()
        assert "<title>korvane dashboard</title>" in page
        with urllib.request.urlopen("http://127.0.0.1:8080/static/dashboard.js", timeout=5) as response:
            assert response.status == 200
    finally:
        web.terminate()
        output = web.communicate(timeout=30)[0]
    assert "korvane_web: dashboard on http://127.0.0.1:8080" in output, output
