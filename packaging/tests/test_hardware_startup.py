"""The hardware build on a machine that is not the robot: no GPIO chip and no SPI device."""

import os
import re
import subprocess

import pytest

SERVER = os.environ["KORVANE_SERVER"]


@pytest.mark.skipif(os.path.exists("/dev/gpiochip0") or os.path.exists("/dev/spidev1.2"),
                    reason="this machine has the robot's GPIO chip or SPI device")
def test_start_without_gpio_chip_goes_on_and_ends_at_the_missing_spi_device():
    result = subprocess.run([SERVER], capture_output=True, text=True, timeout=30)
    # The reset cannot happen: one line says so, and start-up goes on.
    assert result.stderr == "gpio: cannot open gpiochip0: No such file or directory; the board is not reset\n"
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} info    : Starting korvane_server\.\.\.", lines[0]), lines
    # The watchdog's first check opens the bus, which is not there.
    assert any(line.endswith("Could not open SPI device") for line in lines[1:]), lines
    assert result.returncode == 1
