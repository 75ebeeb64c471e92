#!/usr/bin/python3
"""Starts the sample server for a demo or a benchmark and writes the agent's
managed preferences naming it: the one way our scripts do it.

From the shell (the server keeps running after this command; its process id
and origin are printed, so the caller can end it):

  read -r server origin < <(start_sample_server.py --ca CA_DIR --log FILE \
      [--token T] [--state JSON] [--host H] [--agent-plist PATH])

From Python: `start(ca, log=None, token=None, state=None)` returns the
server's Popen and port; `write_agent_plist(path, origin)` writes the agent's
file.
"""
import argparse
import os
import select
import subprocess
import sys
import time

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_server.py")
PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>TorvaneURL</key><string>%s</string></dict></plist>
"""


def start(ca, log=None, token=None, state=None, bound=30.0):
    """The running server and its port, once it has printed READY (its
    standard output goes to `log`, or to a pipe read here when None)."""
    argv = ["/usr/bin/python3", SERVER, "--cert", os.path.join(ca, "server.crt"), "--key",
            os.path.join(ca, "server.key"), "--port", "0", "--quiet", "--no-ipv6"]
    if token:
        argv += ["--token", token]
    if state:
        argv += ["--state", state]
    if log is None:
        server = subprocess.Popen(argv, stdout=subprocess.PIPE)
        ready, _, _ = select.select([server.stdout], [], [], bound)
        line = server.stdout.readline().decode() if ready else ""
    else:
        with open(log, "wb") as out:
            server = subprocess.Popen(argv, stdout=out)
        line, deadline = "", time.monotonic() + bound
        while "READY" not in line and server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
            with open(log) as f:
                line = next((l for l in f if l.startswith("READY ")), "")
    if not line.startswith("READY "):
        server.kill()
        server.wait()
        raise RuntimeError("the sample server did not start")
    return server, int(line.split()[1])


def write_agent_plist(path, origin):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(PLIST % origin)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ca", required=True, help="the test CA's folder (scripts/make-test-ca.sh)")
    ap.add_argument("--log", required=True, help="the server's standard output")
    ap.add_argument("--token", help="the device token the server knows")
    ap.add_argument("--state", help="JSON object of the server's initial state")
    ap.add_argument("--host", default="127.0.0.1", help="the host of the origin (127.0.0.1 or localhost)")
    ap.add_argument("--agent-plist", help="write the agent's managed preferences naming the server here")
    args = ap.parse_args()
    try:
        server, port = start(args.ca, args.log, args.token, args.state)
    except RuntimeError as e:
        sys.exit("start_sample_server: %s" % e)
    origin = "https://%s:%d" % (args.host, port)
    if args.agent_plist:
        write_agent_plist(args.agent_plist, origin)
    print(server.pid, origin)
    return 0


if __name__ == "__main__":
    sys.exit(main())
