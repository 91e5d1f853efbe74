"""The package's message module is generated from the project's schema while it is built."""

import os
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "..", "schema")


class BuildWithMessages(build_py):
    def run(self):
        super().run()
        protoc = shutil.which("protoc")
        if protoc is None or not os.path.exists(os.path.join(SCHEMA_DIR, "Korvane.proto")):
            raise SystemExit("korvane: building the package needs protoc (Debian's protobuf-compiler) and "
                             "schema/Korvane.proto of the korvane_server source tree")
        target = os.path.join(self.build_lib, "korvane")
        os.makedirs(target, exist_ok=True)
        subprocess.run([protoc, "--python_out=" + target, "-I", SCHEMA_DIR, "Korvane.proto"], check=True)


setup(cmdclass={"build_py": BuildWithMessages})
