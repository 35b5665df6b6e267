"""The Python package against the shared library: a Python client calling the C++ tool's server,
the tool calling a Python server, data sets, errors, handlers that raise, and the loop.

Run with TOLVERN_LIBRARY naming the shared library and TOLVERN_TOOL the `tolvern` tool:
    python3 -m unittest discover -s bindings/python/tests
"""

import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tolvern

TOOL = os.environ.get("TOLVERN_TOOL", "tolvern")


def listen_on_free_port(server):
    """Listens on a free port below 32768 on 127.0.0.1, retried when one is taken; returns it."""
    for _ in range(50):
        port = random.randint(20000, 32000)
        try:
            server.listen("127.0.0.1", port)
            return port
        except tolvern.Error as e:
            if e.number != 10048:
                raise
    raise RuntimeError("no free port")


def run_while(process, timeout=20.0):
    """Runs this thread's loop (so the servers of this process answer) until `process` ends;
    returns its exit code and output."""
    if not tolvern.run_until(lambda: process.poll() is not None, timeout):
        process.kill()
    out, err = process.communicate()
    return process.returncode, out, err


class ToolServer:
    """`tolvern serve` on a free port, ready once it says it listens."""

    def __init__(self, *args):
        for _ in range(20):
            self.port = random.randint(20000, 32000)
            self.process = subprocess.Popen(
                [TOOL, "serve", "--port", str(self.port)] + list(args),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.out = b""
            if self.wait_for("listening on"):
                return
            self.process.wait()
        raise RuntimeError("tolvern serve did not start: " + self.process.stderr.read().decode())

    def wait_for(self, text, timeout=10.0):
        """Reads the server's output until it holds `text` (True) or the deadline passes."""
        deadline = time.monotonic() + timeout
        while text.encode() not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return False
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return False
            self.out += chunk
        return True

    def close(self):
        self.process.terminate()
        self.process.communicate(timeout=10)


class PythonMeetsCxx(unittest.TestCase):
    def test_a_python_client_calls_the_tools_server(self):
        serve = ToolServer("--reply", "7=ok")
        self.addCleanup(serve.close)
        client = tolvern.Client()
        client.connect_and_wait("127.0.0.1", serve.port)
        self.assertEqual(client.rpc(7, timeout=10), "ok")
        reply = client.rpc(8, "a", 12, True, 2.5, timeout=10)  # no rule: the values joined
        self.assertEqual(reply, "a,12,True,2.5")
        self.assertIsNone(reply.dataset)
        self.assertEqual(client.rpc(8, ["x", "y"], timeout=10), "x,y")  # a list: its elements
        sent = []
        client.on_send = lambda code, error: sent.append(code)
        client.send_message(1001, "héllo", broadcast=True)
        self.assertTrue(tolvern.run_until(lambda: sent))  # handed to the system
        self.assertTrue(serve.wait_for("message 1001 from %s (broadcast, relayed): héllo"
                                       % client.client_id), serve.out)

    def test_the_tool_calls_a_python_server(self):
        server = tolvern.Server()
        calls = []

        def answer(call):
            calls.append((call.rpc_id, call.params, call.sender))
            first = call.params[0] if call.params else "none"
            return "got %d values" % len(call.params), tolvern.DataSet([{"First": first}])
        server.on_rpc = answer
        port = listen_on_free_port(server)
        pump = tolvern.pump(server)
        self.addCleanup(pump.stop)
        code, out, err = run_while(subprocess.Popen(
            [TOOL, "call", "127.0.0.1:%d" % port, "7", "a", "12"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True))
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("got 2 values\n"), out)
        self.assertIn("First", out)
        self.assertEqual(calls[0][:2], (7, ["a", "12"]))
        self.assertTrue(calls[0][2].startswith("127.0.0.1:"))


class PythonToPython(unittest.TestCase):
    def setUp(self):
        self.server = tolvern.Server()
        self.port = listen_on_free_port(self.server)
        self.pump = tolvern.pump(self.server)
        self.client = tolvern.Client()
        self.client.connect_and_wait("127.0.0.1", self.port)

    def tearDown(self):
        self.pump.stop()
        self.client.close()
        self.server.close()

    def test_a_data_set_round_trip(self):
        rows = [{"Name": "Ålesund", "Note": "a\x00b"}, {"ID": "7"}]
        table = tolvern.DataSet(rows)
        copy = tolvern.DataSet()
        self.assertTrue(copy.parse_stream(table.create_stream()))
        self.assertEqual(copy.to_list(), rows)
        self.assertEqual(copy.row_by_column("id", "7").value("ID"), "7")
        self.assertIsNone(copy.row_by_column("ID", "8"))

        got = []
        self.server.on_message = got.append
        self.client.send_dataset(1002, table)
        self.assertTrue(tolvern.run_until(lambda: got))
        self.assertEqual(got[0].id, 1002)
        self.assertEqual(got[0].from_client, self.client.client_id)
        self.assertEqual(got[0].dataset.to_list(), rows)

        # Back the other way, to the one client, and returned from a call.
        at_client = []
        self.client.on_message = at_client.append
        self.server.send_dataset(1003, table, self.client.client_id)
        self.assertTrue(tolvern.run_until(lambda: at_client))
        self.assertEqual(at_client[0].dataset.to_list(), rows)
        self.server.on_rpc = lambda call: ("rows", table)
        self.assertEqual(self.client.rpc(9, timeout=10).dataset.to_list(), rows)

    def test_errors_carry_their_number_and_trail(self):
        bad = tolvern.DataSet([{"Name": "a\\C;\\b"}])
        with self.assertRaises(tolvern.Error) as raised:
            bad.create_stream()
        self.assertEqual(raised.exception.number, 5)
        self.assertTrue(raised.exception.description.endswith(
            " - Tolvern.DLL->CDataSet.CreateDataSetStream()"), raised.exception.description)
        with self.assertRaises(tolvern.Error) as raised:
            tolvern.Message().id = 5
        self.assertEqual(raised.exception.number, -2147171503)
        with self.assertRaises(tolvern.Error) as raised:
            self.client.rpc(9, timeout=1)  # nobody answers
        self.assertEqual(raised.exception.number, -2147171502)
        self.assertEqual(raised.exception.description,
                         "RPC waiting for results time expired - "
                         "Tolvern.DLL->CClientSocket.GetRPCReturn() - "
                         "Tolvern.DLL->CClientSocket.RPC()")
        with self.assertRaises(tolvern.Error) as raised:
            tolvern.Client().connect_and_wait("127.0.0.1", self.port + 1 if self.port < 32000
                                              else self.port - 1)
        self.assertEqual(raised.exception.number, 10061)

    def test_the_admission_settings_refuse_a_second_client(self):
        with self.assertRaises(tolvern.Error) as raised:
            self.server.set_allowed_addresses("127.0.0.1, 10.0.0.256")
        self.assertEqual(raised.exception.number, 5)
        self.assertIn('"10.0.0.256"', raised.exception.description)
        self.server.set_allowed_addresses("127.0.0.0/8")
        self.server.set_keep_alive(30)
        self.server.set_max_total_queue_size(64 << 20)
        self.server.set_max_connections_per_address(0)
        self.server.set_max_connections(1)  # the test's client holds the one place
        second = tolvern.Client()
        second.set_keep_alive(0)
        second.connect_and_wait("127.0.0.1", self.port)
        self.assertTrue(tolvern.run_until(lambda: self.server.statistics().refusedAtLimit == 1))
        self.assertEqual(len(self.server.clients()), 1)

    def test_a_handler_that_raises_ends_the_call_that_ran_it_and_loses_nothing(self):
        self.pump.stop()
        got = []

        def handler(message):
            got.append(message.text)
            if message.text == "one":
                raise ValueError("no")
        self.server.on_message = handler
        self.client.send_message(1001, "one")
        self.client.send_message(1001, "two")
        self.assertTrue(tolvern.run_until(lambda: self.server.statistics().messagesIn == 2))
        with self.assertRaises(ValueError):
            self.server.raise_messages()
        self.server.raise_messages()
        self.assertEqual(got, ["one", "two"])

    def test_messages_both_ways_and_the_statistics(self):
        got = []
        self.server.on_message = got.append
        self.client.send_message(1001, b"bytes\x00kept")
        self.assertTrue(tolvern.run_until(lambda: got))
        self.assertEqual(got[0].data, b"bytes\x00kept")
        stats = self.server.statistics()
        self.assertEqual(stats.messagesIn, 1)
        self.assertEqual([c.id for c in stats.connections], [self.client.client_id])
        self.assertEqual(stats.connections[0].connected, 1)
        self.assertEqual([c.client_id for c in self.server.clients()], [self.client.client_id])
        self.assertEqual(self.server.client(self.client.client_id).socket_state, 4)


class Reconnecting(unittest.TestCase):
    def test_a_client_comes_back_by_itself_when_its_server_listens_again(self):
        server = tolvern.Server()
        port = listen_on_free_port(server)
        got = []
        server.on_message = lambda m: got.append(m.text)
        pump = tolvern.pump(server)
        self.addCleanup(pump.stop)
        client = tolvern.Client()
        events = []
        client.on_close = lambda code, error: events.append("close")
        client.set_reconnect(0.02, 0.2)
        client.connect_and_wait("127.0.0.1", port)
        client.on_connect = lambda code, error: events.append(code)
        first = client.client_id

        server.close()
        self.assertTrue(tolvern.run_until(lambda: events))
        self.assertEqual(events[0], "close")
        server.listen("127.0.0.1", port)
        self.assertTrue(tolvern.run_until(lambda: events[-1] == 0))
        self.assertTrue(all(code == 10061 for code in events[1:-1]), events)
        self.assertNotEqual(client.client_id, first)
        client.send_message(1001, "again")
        self.assertTrue(tolvern.run_until(lambda: got == ["again"]))

        # Closed by the host: no try follows.
        events.clear()
        client.close()
        server.close()
        server.listen("127.0.0.1", port)
        self.assertFalse(tolvern.run_until(lambda: events, timeout=0.2))
        with self.assertRaises(tolvern.Error) as raised:
            client.set_reconnect(0.2, 0.1)
        self.assertEqual(raised.exception.number, 5)


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=30)


@unittest.skipIf(shutil.which("openssl") is None, "the openssl command is not installed")
class Tls(unittest.TestCase):
    """A test CA and a server certificate for 127.0.0.1, made with the openssl command."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvern-py-tls-")
        path = lambda name: os.path.join(cls.dir, name)  # noqa: E731
        cls.ca, cls.cert, cls.key = path("ca.pem"), path("server.pem"), path("server.key")
        ec = ("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        openssl("genpkey", *ec, "-out", path("ca.key"))
        openssl("req", "-x509", "-new", "-key", path("ca.key"), "-sha256", "-days", "30",
                "-subj", "/CN=Python Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", cls.ca)
        openssl("genpkey", *ec, "-out", cls.key)
        openssl("req", "-new", "-key", cls.key, "-subj", "/CN=python-test-server", "-out",
                path("server.csr"))
        with open(path("server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", path("server.csr"), "-CA", cls.ca, "-CAkey",
                path("ca.key"), "-set_serial", "7", "-days", "30", "-sha256", "-extfile",
                path("server.ext"), "-out", cls.cert)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_call_over_tls_and_what_each_end_learns(self):
        server = tolvern.Server()
        try:
            server.set_tls(certificate_file=self.cert, private_key_file=self.key)
        except tolvern.Error as e:
            if "not available in this build" in e.description:
                self.skipTest("the library was built without TLS")
            raise
        server.set_handshake_timeout(5)
        server.on_rpc = lambda call: "over tls"
        port = listen_on_free_port(server)
        pump = tolvern.pump(server)
        self.addCleanup(pump.stop)
        client = tolvern.Client()
        with self.assertRaises(tolvern.Error) as raised:
            client.set_tls(ca_file=os.path.join(self.dir, "missing.pem"))
        self.assertEqual(raised.exception.number, 5)
        self.assertIn("missing.pem", raised.exception.description)
        client.set_tls(ca_file=self.ca, minimum_version=tolvern.TLS_1_3)
        client.set_handshake_timeout(5)
        client.connect_and_wait("127.0.0.1", port)
        self.assertEqual(client.rpc(7, timeout=10), "over tls")
        identity = client.server_identity
        self.assertEqual(identity.common_name, "python-test-server")
        self.assertEqual(identity.dns_names, ["localhost"])
        self.assertEqual(identity.uris, [])
        self.assertEqual(server.clients()[0].peer_identity.common_name, "")  # none presented

        # A client that trusts another authority is refused in the handshake.
        stranger = tolvern.Client()
        stranger.set_tls(ca_file=self.cert)
        with self.assertRaises(tolvern.Error) as raised:
            stranger.connect_and_wait("127.0.0.1", port)
        self.assertEqual(raised.exception.number, 12175)


class QuickStart(unittest.TestCase):
    def test_the_readmes_python_quick_start_prints_what_it_says(self):
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        start = text.index("```python\n", text.index("<!-- python-quick-start"))
        code = text[start + len("```python\n"):text.index("\n```", start)]
        for _ in range(5):  # a port another process took meanwhile: another one
            done = subprocess.run([sys.executable, "-c", code, str(random.randint(20000, 32000))],
                                  capture_output=True, text=True, timeout=60)
            if "10048" not in done.stderr:
                break
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "got 2 values\na\n")


class TheLoop(unittest.TestCase):
    def test_work_posted_from_another_thread_runs_and_stop_ends_run(self):
        loop = tolvern.Loop.current()
        ran = []

        def other():
            loop.post(lambda: ran.append(threading.get_ident()))
            time.sleep(0.05)  # a host's thread doing its own work, not a synchronisation
            loop.stop()
        thread = threading.Thread(target=other)
        thread.start()
        loop.run()  # until the other thread's stop
        thread.join()
        self.assertEqual(ran, [threading.get_ident()])

    def test_a_timer_fires_until_stopped(self):
        ticks = []
        timer = tolvern.Loop.current().every(0.001, lambda: ticks.append(1))
        self.assertTrue(tolvern.run_until(lambda: len(ticks) >= 3))
        timer.stop()
        count = len(ticks)
        tolvern.run_for(0.02)
        self.assertEqual(len(ticks), count)


if __name__ == "__main__":
    unittest.main()
