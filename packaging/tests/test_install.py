"""cmake --install and the Debian package put the daemon and its unit where systemd looks."""

import configparser
import os
import shutil
import stat
import subprocess

import pytest

BUILD_DIR = os.environ["KORVANE_BUILD_DIR"]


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

    assert_executable(staged + "/bin/korvane_server")
    assert_executable(staged + "/bin/korvanectl")
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane/client.py")
    assert os.path.isfile(staged + "/lib/python3/dist-packages/korvane/Korvane_pb2.py")

    unit = read_unit(staged + "/lib/systemd/system/korvane_server.service")
    service = unit["Service"]
    # The unit names the binary where it runs, never the staging directory.
    assert service["ExecStart"] == prefix + "/bin/korvane_server"
    assert service["Type"] == "notify"
    assert service["Restart"] == "always"
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    assert "PrivateTmp" not in service


def test_installed_python_package_imports_its_own_messages(tmp_path):
    prefix = str(tmp_path / "staging")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)
    environment = {"PATH": os.environ["PATH"], "PYTHONPATH": prefix + "/lib/python3/dist-packages"}
    result = subprocess.run(["/usr/bin/python3", "-c", "import korvane; print(korvane._messages.pb.__name__)"],
                            env=environment, capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "korvane.Korvane_pb2"


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_installed_unit_passes_systemd_verify(tmp_path):
    prefix = str(tmp_path / "staging")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)
    result = subprocess.run(["systemd-analyze", "verify", prefix + "/lib/systemd/system/korvane_server.service"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "korvane_server.service" not in result.stderr, result.stderr


def test_debian_package_holds_the_daemon_and_depends_on_its_libraries(tmp_path):
    subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(tmp_path)],
                   check=True, capture_output=True)
    packages = [name for name in os.listdir(tmp_path) if name.endswith(".deb")]
    assert len(packages) == 1
    package = str(tmp_path / packages[0])

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", package, name], check=True, capture_output=True,
                              text=True).stdout.strip()

    assert field("Package") == "korvane-server"
    depends = field("Depends")
    for library in ("libprotobuf", "libspdlog", "libsystemd0", "libgpiod", "libstdc++6", "libc6"):
        assert library in depends, depends

    contents = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
    for path in ("./usr/bin/korvane_server", "./usr/bin/korvanectl", "./usr/lib/systemd/system/korvane_server.service",
                 "./usr/lib/python3/dist-packages/korvane/Korvane_pb2.py"):
        assert path in contents, contents

    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", package, str(unpacked)], check=True)
    assert read_unit(str(unpacked / "usr/lib/systemd/system/korvane_server.service"))["Service"]["ExecStart"] == \
        "/usr/bin/korvane_server"
