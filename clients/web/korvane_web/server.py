"""The web side: the page, its static files, and one WebSocket per open page."""

import asyncio
import logging
import pathlib
import re
import urllib.parse

from aiohttp import web, WSMsgType

from .access import TOKEN_HEADER, TOKEN_PARAMETER
from .bridge import LIMITS, CommandRefused, RobotBridge
from .simulator import SimulatorUnavailable

STATIC_DIRECTORY = pathlib.Path(__file__).parent / "static"
# A page whose pings go unanswered this long counts as gone, and its health updates stop.
WEBSOCKET_HEARTBEAT_S = 1.0

log = logging.getLogger("korvane_web")


class Page:
    """One open page, known by its WebSocket."""

    def __init__(self, websocket, address):
        self.websocket = websocket
        self.address = address


class Dashboard:
    def __init__(self, bridge_options, access):
        self.access = access
        self.pages = set()
        self.bridge = RobotBridge(publish=self.publish, **bridge_options)
        self.motion_tasks = set()

    def publish(self, message):
        for page in list(self.pages):
            asyncio.create_task(self._send(page, message))

    async def _send(self, page, message):
        try:
            await page.websocket.send_json(message)
        except (ConnectionError, RuntimeError):
            pass  # the page is closing; its handler cleans up

    # --- HTTP ---------------------------------------------------------------------------

    @web.middleware
    async def check_access(self, request, handler):
        """Every request must name this dashboard as its Host; a WebSocket, and anything but a
        plain read, must also come from a page of this dashboard, and a read of the simulator
        from one when it names its page at all (a same-origin read names none). A presented
        token admits them all."""
        token = request.query.get(TOKEN_PARAMETER)
        if not self.access.token_presented(token, request.headers.get(TOKEN_HEADER)):
            sockname = request.transport.get_extra_info("sockname") if request.transport else None
            local_address = sockname[0] if sockname else None
            refusal = self.access.host_refusal(request.headers.get("Host"), local_address)
            origin_checked = request.path == "/ws" or request.method not in ("GET", "HEAD") or (
                request.path.startswith("/sim/") and "Origin" in request.headers)
            if refusal is None and origin_checked:
                refusal = self.access.origin_refusal(request.headers.get("Origin"), local_address)
            if refusal is not None:
                log.warning("refused %s %s from %s: %s", request.method, request.path, request.remote, refusal)
                return web.Response(status=403, text="korvane_web: %s\n" % refusal)
        return await handler(request)

    async def index(self, request):
        token = request.query.get(TOKEN_PARAMETER)
        if not self.access.token_presented(token, None):
            return web.FileResponse(STATIC_DIRECTORY / "index.html")
        # The page came in on the token: its style sheet and script come in on it too.
        query = "?%s=%s" % (TOKEN_PARAMETER, urllib.parse.quote(token, safe=""))
        html = re.sub(r'((?:href|src)="/static/[^"?]+)"', lambda match: match.group(1) + query + '"',
                      (STATIC_DIRECTORY / "index.html").read_text(encoding="utf-8"))
        return web.Response(text=html, content_type="text/html")

    async def websocket(self, request):
        websocket = web.WebSocketResponse(heartbeat=WEBSOCKET_HEARTBEAT_S)
        await websocket.prepare(request)
        page = Page(websocket, request.remote)
        self.pages.add(page)
        log.info("page %s connected", page.address)
        await websocket.send_json({
            "type": "hello",
            "daemon": self.bridge.describe(),
            "motion_socket": self.bridge.socket_path,
            "path": self.bridge.path(),
            "top_view": await self.bridge.top_view(),
            "limits": {name: dict(zip(("least", "greatest", "unit", "signed"), limit))
                       for name, limit in LIMITS.items()},
        })
        try:
            async for message in websocket:
                if message.type != WSMsgType.TEXT:
                    continue
                try:
                    command = message.json()
                except ValueError:
                    command = None
                if isinstance(command, dict):
                    await self._handle(page, command)
                else:
                    await self._reply(page, {}, False, "a command is a JSON object")
        finally:
            self.pages.discard(page)
            was_armed = page in self.bridge.armed_pages
            await self.bridge.disarm(page)
            log.info("page %s disconnected%s", page.address,
                     "; its health updates stop" if was_armed else "")
        return websocket

    async def simulator_world(self, request):
        return await self._simulator_answer(self.bridge.world)

    async def simulator_truth(self, request):
        return await self._simulator_answer(self.bridge.truth)

    async def _simulator_answer(self, ask):
        if self.bridge.simulator is None:
            return web.json_response({"error": "korvane_web has no simulator control socket"}, status=404)
        try:
            return web.json_response(await ask())
        except SimulatorUnavailable as error:
            return web.json_response({"error": str(error)}, status=503)

    # --- commands of a page -------------------------------------------------------------

    async def _reply(self, page, message, ok, text, **extra):
        await self._send(page, {"type": "reply", "id": message.get("id"), "command": message.get("type"),
                                "ok": ok, "text": text, **extra})

    async def _handle(self, page, message):
        kind = message.get("type")
        try:
            if kind == "arm":
                if message.get("armed") is True:
                    await self.bridge.arm(page)
                    log.info("page %s armed teleop", page.address)
                else:
                    await self.bridge.disarm(page)
                await self._reply(page, message, True, "", armed=page in self.bridge.armed_pages)
            elif kind == "drive":
                await self.bridge.drive(page, message)
                await self._reply(page, message, True, "")
            elif kind == "stop":
                await self.bridge.stop()
                await self._reply(page, message, True, "stopped: power 0 on ports 0 to 3")
            elif kind == "ir":
                await self.bridge.set_ir(message)
                await self._reply(page, message, True, "IR emitters %s" % ("on" if message.get("on") else "off"))
            elif kind in ("drive_distance", "turn"):
                # A motion takes seconds; the page goes on being served meanwhile.
                task = asyncio.create_task(self._motion(page, message))
                self.motion_tasks.add(task)
                task.add_done_callback(self.motion_tasks.discard)
            elif kind == "reset_path":
                self.bridge.reset_path()
                self.publish({"type": "path_reset"})
            else:
                await self._reply(page, message, False, "unknown command %r" % (kind,))
        except CommandRefused as refusal:
            await self._reply(page, message, False, str(refusal),
                              armed=page in self.bridge.armed_pages)

    async def _motion(self, page, message):
        try:
            answer = await self.bridge.run_motion(page, message)
        except CommandRefused as refusal:
            await self._reply(page, message, False, str(refusal))
        else:
            await self._reply(page, message, True, answer)

    # --- life ---------------------------------------------------------------------------

    async def on_startup(self, app):
        self.bridge.start()

    async def on_shutdown(self, app):
        for page in list(self.pages):
            await page.websocket.close()
        for task in list(self.motion_tasks):
            task.cancel()
        await self.bridge.close()


def make_app(bridge_options, access):
    dashboard = Dashboard(bridge_options, access)
    app = web.Application(middlewares=[dashboard.check_access])
    app.router.add_get("/", dashboard.index)
    app.router.add_get("/ws", dashboard.websocket)
    app.router.add_get("/sim/world", dashboard.simulator_world)
    app.router.add_get("/sim/truth", dashboard.simulator_truth)
    app.router.add_static("/static/", STATIC_DIRECTORY)
    app.on_startup.append(dashboard.on_startup)
    app.on_shutdown.append(dashboard.on_shutdown)
    return app
