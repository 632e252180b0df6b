"""Tunnel endpoints of the real quarl-tunnel driven by Python's websockets (Debian's package).

Run through ../run.sh, which starts the server and passes QUARL_API_URL and QUARL_SERVER_LOG.
Each test starts an echo backend (TCP and UDP on one port), adds a tunnel to it through the
management API, talks the tunnel stream format through it, and deletes the tunnel.
"""

import asyncio
import json
import os
import ssl
import struct
import sys
import time
import unittest
import urllib.error
import urllib.request

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from ports import free_port  # noqa: E402

API = os.environ.get("QUARL_API_URL", "")
SERVER_LOG = os.environ.get("QUARL_SERVER_LOG", "")
TLS_CA = os.environ.get("QUARL_TLS_CA", "")  # the server's own certificate, self-signed
TIMEOUT = 15  # seconds for any single step

TCP_HEADER = b"\x00\x01"
UDP_HEADER = b"\x00\x00"


def api(method, route, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(API + route, data=data, method=method)
    with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
        return json.loads(reply.read())


def wait_for_ping():
    for _ in range(100):
        try:
            with urllib.request.urlopen(API + "/ping", timeout=2) as reply:
                if reply.read() == b"pong":
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("server at %s did not answer /ping" % API)


class ServerLog:
    """The server's standard output from the moment this object was made."""

    def __init__(self):
        self.start = os.path.getsize(SERVER_LOG)

    def text(self):
        with open(SERVER_LOG, "rb") as log:
            log.seek(self.start)
            return log.read().decode("utf-8", "replace")

    async def wait_for(self, needle):
        for _ in range(200):
            if needle in self.text():
                return self.text()
            await asyncio.sleep(0.05)
        raise AssertionError("%r never appeared in the server log:\n%s" % (needle, self.text()))


class TcpEcho(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        self.transport.sendto(data, peer)


def frame(datagram):
    return struct.pack(">H", len(datagram)) + datagram


class InteropTest(unittest.IsolatedAsyncioTestCase):
    tls = False  # whether the tunnel's endpoint is wss://, ended by the server itself

    @classmethod
    def setUpClass(cls):
        assert API and SERVER_LOG, "run through run.sh"
        wait_for_ping()

    async def asyncSetUp(self):
        loop = asyncio.get_running_loop()
        # TCP and UDP echo on one port number, which the tunnel uses for both.
        for _ in range(20):
            self.tcp_echo = await loop.create_server(TcpEcho, "127.0.0.1", 0)
            backend_port = self.tcp_echo.sockets[0].getsockname()[1]
            try:
                self.udp_echo, _ = await loop.create_datagram_endpoint(
                    UdpEcho, local_addr=("127.0.0.1", backend_port))
                break
            except OSError:
                self.tcp_echo.close()
                await self.tcp_echo.wait_closed()
        else:
            self.fail("no port free for both TCP and UDP")
        port = free_port()
        before = {t["id"] for t in api("GET", "/server/list")}
        reply = api("POST", "/server/add", {
            "local": {"tls": self.tls, "host": "127.0.0.1", "port": port, "path": "py"},
            "remote": {"host": "127.0.0.1", "port": backend_port},
        })
        self.assertEqual(reply["status"], "success", reply)
        added = [t["id"] for t in api("GET", "/server/list") if t["id"] not in before]
        self.assertEqual(len(added), 1)
        self.tunnel_id = added[0]
        self.url = "%s://127.0.0.1:%d/py" % ("wss" if self.tls else "ws", port)
        self.origin = "%s://127.0.0.1:%d" % ("https" if self.tls else "http", port)

    async def asyncTearDown(self):
        api("POST", "/server/del/" + self.tunnel_id)
        self.udp_echo.close()
        self.tcp_echo.close()
        await self.tcp_echo.wait_closed()

    def connect(self, **options):
        if self.tls:
            context = ssl.create_default_context(cafile=TLS_CA)
            context.set_alpn_protocols(["h2", "http/1.1"])
            options["ssl"] = context
        # No automatic keepalive pings: the only pings are the test's own.
        return websockets.connect(self.url, ping_interval=None, open_timeout=TIMEOUT,
                                  close_timeout=TIMEOUT, **options)

    async def expect_pong(self, ws, payload):
        waiter = await ws.ping(payload)
        # websockets completes the waiter only for a pong carrying the same payload.
        await asyncio.wait_for(waiter, TIMEOUT)

    async def receive_bytes(self, ws, count):
        got = b""
        for _ in range(10000):
            if len(got) >= count:
                break
            message = await asyncio.wait_for(ws.recv(), TIMEOUT)
            self.assertIsInstance(message, bytes, "the server sends binary messages only")
            got += message
        self.assertEqual(len(got), count)
        return got

    async def test_tcp_relay_with_pings_text_fragments_and_close(self):
        log = ServerLog()
        async with self.connect() as ws:
            await self.expect_pong(ws, b"quarl-ping")
            await ws.send(TCP_HEADER)
            sent = b""

            chunk = bytes(range(256)) * 300  # 76800 bytes, every byte value
            await ws.send(chunk)
            sent += chunk
            self.assertEqual(await self.receive_bytes(ws, len(chunk)), chunk)

            await self.expect_pong(ws, b"")
            await self.expect_pong(ws, b"p" * 125)  # the largest control payload

            text = "text message: h\u00e9llo \u96a7\u9053"
            await ws.send(text)
            sent += text.encode()
            self.assertEqual(await self.receive_bytes(ws, len(text.encode())), text.encode())

            # One message sent as a first frame and continuation frames, one of them empty.
            fragments = [b"first fragment|", b"", b"second|" * 1000, b"last"]
            await ws.send(fragments)
            joined = b"".join(fragments)
            sent += joined
            self.assertEqual(await self.receive_bytes(ws, len(joined)), joined)

            # A fragmented text message too.
            text_fragments = ["fragmented ", "text ", "\u00fcber"]
            await ws.send(text_fragments)
            joined = "".join(text_fragments).encode()
            sent += joined
            self.assertEqual(await self.receive_bytes(ws, len(joined)), joined)

            await self.expect_pong(ws, b"after fragments")
            await ws.close()
        self.assertEqual(ws.close_code, 1000)

        # Both directions counted: what went to the backend and what came back.
        text_log = await log.wait_for("复制完成: %dbyte" % (2 * len(sent)))
        self.assertIn("接收到TCP链接请求", text_log)
        self.assertNotIn("复制错误", text_log)

    async def test_header_split_across_messages(self):
        log = ServerLog()
        async with self.connect() as ws:
            await ws.send(TCP_HEADER[:1])
            await ws.send(TCP_HEADER[1:] + b"split")
            self.assertEqual(await self.receive_bytes(ws, 5), b"split")
            await ws.close()
        self.assertEqual(ws.close_code, 1000)
        text_log = await log.wait_for("复制完成: 10byte")
        self.assertNotIn("复制错误", text_log)

    async def test_udp_relay_frames_and_datagrams(self):
        log = ServerLog()
        async with self.connect() as ws:
            await ws.send(UDP_HEADER)

            async def expect_datagram(datagram):
                # Each datagram comes back as a length message, then a data message.
                length = await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual(length, struct.pack(">H", len(datagram)))
                data = await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual(data, datagram)

            await ws.send(frame(b"one datagram"))
            await expect_datagram(b"one datagram")

            # Two frames in one message.
            await ws.send(frame(b"two") + frame(b"three"))
            await expect_datagram(b"two")
            await expect_datagram(b"three")

            # A frame cut across the fragments of one message and the next message.
            big = bytes(range(256)) * 40  # 10240 bytes
            whole = frame(big)
            await ws.send([whole[:1], whole[1:3000], whole[3000:7000]])
            await ws.send(whole[7000:])
            await expect_datagram(big)

            await self.expect_pong(ws, b"udp ping")

            # Text messages carry the same stream: "\x00\x04" is valid UTF-8.
            await ws.send("\x00\x04text")
            await expect_datagram(b"text")

            await ws.close()
        self.assertEqual(ws.close_code, 1000)
        text_log = await log.wait_for("接收到UDP链接请求")
        self.assertNotIn("复制错误", text_log)
        stats = api("GET", "/server/stats")[self.tunnel_id]
        self.assertEqual(stats["datagrams_client_to_backend"], 5)
        self.assertEqual(stats["datagrams_backend_to_client"], 5)
        self.assertEqual(stats["bytes_client_to_backend"], 12 + 3 + 5 + len(big) + 4)

    async def test_foreign_origin_is_refused(self):
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
            async with self.connect(origin="http://elsewhere.test"):
                pass
        self.assertEqual(refused.exception.status_code, 403)
        # The endpoint's own origin passes.
        async with self.connect(origin=self.origin) as ws:
            await self.expect_pong(ws, b"same origin")
            await ws.close()
        self.assertEqual(ws.close_code, 1000)

    async def test_a_minted_secret_locks_the_endpoint_until_removed(self):
        log = ServerLog()
        minted = api("POST", "/server/auth/mint/" + self.tunnel_id)["data"]
        self.assertEqual(minted["url"], self.url)
        for headers in ({}, {"Authorization": "Bearer not-the-secret-at-all"}):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with self.connect(extra_headers=headers):
                    pass
            self.assertEqual(refused.exception.status_code, 401)
        async with self.connect(
                extra_headers={"Authorization": "Bearer " + minted["token"]}) as ws:
            await self.expect_pong(ws, b"admitted")
            # Removing the secret leaves this connection alone and opens the endpoint.
            api("POST", "/server/auth/del/" + self.tunnel_id)
            await self.expect_pong(ws, b"still running")
            async with self.connect() as open_again:
                await self.expect_pong(open_again, b"open")
        self.assertIn("websocket: the tunnel's secret is missing or wrong", log.text())
        self.assertNotIn(minted["token"], log.text())


class TlsInteropTest(InteropTest):
    """Every case above again, over TLS that the server ends itself."""

    tls = True

    async def test_tls_version_and_alpn(self):
        async with self.connect() as ws:
            tls = ws.transport.get_extra_info("ssl_object")
            self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
            self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
            await self.expect_pong(ws, b"over tls")
            await ws.close()
        self.assertEqual(ws.close_code, 1000)
        stats = api("GET", "/server/stats")[self.tunnel_id]
        self.assertEqual(stats["tls"], "server")

    async def test_a_client_without_the_certificate_is_refused(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            async with websockets.connect(self.url, ssl=ssl.create_default_context(),
                                          open_timeout=TIMEOUT):
                pass


class ManagementRepliesTest(unittest.TestCase):
    def test_an_oversized_post_reads_its_413(self):
        # urllib sends the whole body before it reads the reply: the server answers as soon as
        # the head shows the body is too large, then reads and drops the rest.
        body = b"x" * (2 << 20)
        request = urllib.request.Request(API + "/server/add", data=body, method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=TIMEOUT)
        self.assertEqual(refused.exception.code, 413)


if __name__ == "__main__":
    unittest.main()
