"""Who may use the dashboard: its own page, by the names it is served under, or a holder of the token.

A browser lets any page open a WebSocket to any address, and sends the page's origin with it;
a page whose name was made to resolve to this machine (DNS rebinding) sends its own name as
the Host. So every request must name this dashboard as its Host, and a WebSocket must come
from a page of this dashboard. With --token, a request that presents the token (the query
parameter `token`, or the header X-Korvane-Token) is let in from anywhere.
"""

import hmac
import ipaddress
import socket
import urllib.parse

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "::1")
TOKEN_PARAMETER = "token"
TOKEN_HEADER = "X-Korvane-Token"
WILDCARD_ADDRESSES = ("", "0.0.0.0", "::")


def _normal(name):
    return name.strip().lower().rstrip(".")


def split_host(text):
    """('name', port) of a Host header, port None when it names none; None when it is malformed."""
    text = text.strip()
    if text.startswith("["):
        name, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            return None
        port_text = rest[1:] if rest else None
    else:
        name, colon, port_text = text.rpartition(":")
        if not colon:
            name, port_text = text, None
    if port_text is not None and not (port_text.isdigit() and 0 < int(port_text) < 65536):
        return None
    return (_normal(name), int(port_text) if port_text is not None else None) if name else None


def _addresses_of(name):
    try:
        return {_normal(info[4][0]) for info in socket.getaddrinfo(name, None)}
    except (OSError, UnicodeError):
        return set()


def is_loopback(bind):
    """True when `bind` (an address or a name) only ever reaches this machine's loopback."""
    try:
        return ipaddress.ip_address(bind).is_loopback
    except ValueError:
        addresses = _addresses_of(bind)
        return bool(addresses) and all(ipaddress.ip_address(a.split("%")[0]).is_loopback for a in addresses)


class AccessPolicy:
    def __init__(self, bind, port, token=None):
        self.port = port
        self.token = token.encode() if token else None
        self.wildcard = bind in WILDCARD_ADDRESSES
        names = {_normal(bind)} if not self.wildcard else set()
        if self.wildcard or is_loopback(bind):
            names.update(LOOPBACK_NAMES)
        if self.wildcard:
            hostname = socket.gethostname()
            names.update({_normal(hostname), _normal(socket.getfqdn())})
            names.update(_addresses_of(hostname))
        elif names and not is_loopback(bind):
            names.update(_addresses_of(bind))
        self.names = names

    def _serves(self, name, port, local_address):
        if (port or 80) != self.port:
            return False
        # Bound to every interface, an address literal of the interface the request came in on
        # is this machine's own, whatever the hostname resolves to; a rebound name never is one.
        return name in self.names or (self.wildcard and local_address is not None and name == _normal(local_address))

    def host_refusal(self, host, local_address=None):
        """None when the Host header names this dashboard, else why not."""
        parsed = split_host(host) if host else None
        if parsed is None or not self._serves(*parsed, local_address):
            return "Host %r is not a name of this dashboard" % (host or "")
        return None

    def origin_refusal(self, origin, local_address=None):
        """None when the Origin is a page of this dashboard, else why not."""
        if origin:
            parts = urllib.parse.urlsplit(origin)
            try:
                port = parts.port
            except ValueError:
                port = -1
            if parts.scheme == "http" and parts.hostname and self._serves(_normal(parts.hostname), port, local_address):
                return None
        return "Origin %r is not a page of this dashboard" % (origin or "")

    def token_presented(self, query_token, header_token):
        """True when a token is set and the request presents it; compared in constant time."""
        if self.token is None:
            return False
        presented = query_token if query_token is not None else header_token
        return presented is not None and hmac.compare_digest(presented.encode(), self.token)
