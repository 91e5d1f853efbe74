"""korvane_web [--port N] [--daemon HOST[:PORT]] [--bind ADDRESS] [--token TOKEN] [--sim-control PATH]: serves
the dashboard until Ctrl-C."""

import argparse
import asyncio
import logging
import os
import sys
import webbrowser

from aiohttp import web

import korvane

from .access import AccessPolicy, TOKEN_HEADER, TOKEN_PARAMETER, WILDCARD_ADDRESSES, is_loopback
from .server import make_app

DEFAULT_PORT = 8080
DEFAULT_DAEMON = "127.0.0.1:%d" % korvane.DEFAULT_TCP_PORT
# Status 64 for a bad command line, as korvanectl has it.
USAGE_ERROR = 64
# Each sample is four TCP exchanges, and the daemon serves one connection at a time: a faster
# live view would keep other TCP clients waiting.
MAX_SAMPLE_HZ = 30.0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("%s: %s" % (self.prog, message), file=sys.stderr)
        sys.exit(USAGE_ERROR)


def daemon_address(text):
    host, separator, port = text.rpartition(":")
    if not separator:
        return text, korvane.DEFAULT_TCP_PORT
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("expected HOST or HOST:PORT, not %r" % text)
    return host, int(port)


def positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError("must be positive, not %s" % text)
        return value
    return parse


def sample_rate(text):
    value = positive(float)(text)
    if value > MAX_SAMPLE_HZ:
        raise argparse.ArgumentTypeError("at most %g, not %s" % (MAX_SAMPLE_HZ, text))
    return value


def main():
    parser = Parser(prog="korvane_web", description="Serves a dashboard of the robot for a browser: live view, "
                    "teleop with STOP, and distance and turn motions. A drive held on the page is "
                    "stopped when the page has not repeated it for 0.5 s.")
    parser.add_argument("--port", type=positive(int), default=DEFAULT_PORT, metavar="N",
                        help="HTTP port of the dashboard (default %d)" % DEFAULT_PORT)
    parser.add_argument("--daemon", type=daemon_address, default=daemon_address(DEFAULT_DAEMON),
                        metavar="HOST[:PORT]", help="the daemon's TCP address (default %s)" % DEFAULT_DAEMON)
    parser.add_argument("--bind", default="127.0.0.1", metavar="ADDRESS",
                        help="address to serve the page on (default 127.0.0.1; 0.0.0.0 for every interface). "
                        "Only requests that name it as their Host are served (127.0.0.1, localhost and [::1] "
                        "on loopback, also this machine's hostname and addresses on every interface), and "
                        "only this dashboard's own page may open its WebSocket")
    parser.add_argument("--token", metavar="TOKEN",
                        help="lets in a page of another origin or host name that presents TOKEN, as "
                        "?%s=TOKEN in its URL or WebSocket URL or in the header %s"
                        % (TOKEN_PARAMETER, TOKEN_HEADER))
    parser.add_argument("--socket", default=korvane.DEFAULT_SOCKET_PATH, metavar="PATH",
                        help="the daemon's local socket, for distance and turn motions (default %s)"
                        % korvane.DEFAULT_SOCKET_PATH)
    parser.add_argument("--rate", type=sample_rate, default=15.0, metavar="HZ",
                        help="samples per second of the live view, at most %g (default 15)" % MAX_SAMPLE_HZ)
    parser.add_argument("--motion-timeout", type=positive(float), default=60.0, metavar="SECONDS",
                        help="seconds to wait for a motion's answer (default 60)")
    parser.add_argument("--sim-control", default=os.environ.get("KORVANE_SIM_CONTROL") or None, metavar="PATH",
                        help="korvane_sim's control socket: the page adds a top view of the simulated "
                        "world, the true pose and the path counted from the encoders, and serves "
                        "/sim/world and /sim/truth as JSON (default KORVANE_SIM_CONTROL's, if set)")
    parser.add_argument("--open", action="store_true", help="open the dashboard in the default browser")
    args = parser.parse_args()

    logging.basicConfig(level=logging.INFO, format="korvane_web: %(message)s")
    host, port = args.daemon
    if args.token is not None and not args.token:
        parser.error("--token must not be empty")
    access = AccessPolicy(args.bind, args.port, args.token)
    app = make_app({
        "host": host,
        "port": port,
        "socket_path": args.socket,
        "sample_hz": args.rate,
        "motion_timeout_s": args.motion_timeout,
        "sim_control": args.sim_control,
    }, access)
    wildcard = args.bind in WILDCARD_ADDRESSES
    url = "http://%s:%d/" % ("127.0.0.1" if wildcard else args.bind, args.port)

    async def serve():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        try:
            await web.TCPSite(runner, args.bind, args.port).start()
            print("korvane_web: dashboard on %s (daemon %s:%d)" % (url, host, port), flush=True)
            if wildcard or not is_loopback(args.bind):
                print("korvane_web: warning: serving on %s, beyond loopback: whoever reaches this machine "
                      "can open the dashboard and drive the robot%s" % (args.bind or "every interface",
                      "" if args.token is None else " with the token"), file=sys.stderr, flush=True)
            if args.open and not webbrowser.open(url):
                print("korvane_web: found no browser to open; open %s in one" % url, flush=True)
            await asyncio.Event().wait()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        return 0
    except OSError as error:
        print("korvane_web: cannot serve on %s:%d: %s" % (args.bind, args.port, error.strerror or error),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
