"""Finds the message module generated from schema/Korvane.proto.

Installed, the generated Korvane_pb2 sits inside this package. In a build tree it is in
<build>/python; point KORVANE_PYTHON_GENERATED at that directory or put it on sys.path.
"""

import importlib
import os
import sys
from types import ModuleType

ENV_VARIABLE = "KORVANE_PYTHON_GENERATED"


def _load() -> ModuleType:
    try:
        return importlib.import_module(".Korvane_pb2", __package__)
    except ImportError:
        pass
    directory = os.environ.get(ENV_VARIABLE)
    if directory and directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        return importlib.import_module("Korvane_pb2")
    except ImportError as error:
        raise ImportError(
            "korvane: cannot import Korvane_pb2, the message module generated from "
            "schema/Korvane.proto; build the project and set %s to <build>/python "
            "(%s)" % (ENV_VARIABLE, error)
        ) from error


pb = _load()
