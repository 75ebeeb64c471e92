#!/usr/bin/python3
"""Torvane sample management server (test tooling).

Serves the device pages, device API, toast pages and downloads the desktop
program uses, over HTTPS on the loopback interface, plus a control API under
/__control/ for tests. See README.md next to this file.

  sample_server.py --cert server.crt --key server.key [--port 0] [--token TOKEN]

Prints "READY <port>" on standard output once it accepts connections.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

from torvane_sample.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
