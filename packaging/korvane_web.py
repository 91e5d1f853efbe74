#!/usr/bin/python3
"""korvane_web, the dashboard of the korvane robot for a browser."""
import sys

from korvane_web.__main__ import main

sys.exit(main())
