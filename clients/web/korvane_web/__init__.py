"""korvane_web: a dashboard of the korvane robot in a browser, served by a client of the daemon."""
