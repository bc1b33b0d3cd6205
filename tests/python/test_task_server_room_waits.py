"""Waits for room in a task server's memory budget, on both protocols: a
frame that waits behind frames that run, or behind another peer that holds
more than its share while it reads its result at a trickle, is slowed, never
failed; what ends a stream is its own peer's stall. And one IPv6 host is one
peer, whichever addresses of its network it uses."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

from stream_clients import PROTOCOLS, Ended, StreamClient, indexed_frame
from task_server_support import dummy_model, running_server, zoo_write

MIB = 1 << 20


def trickle(client, stop, record, piece=8192, every_s=1.0):
    """Reads piece bytes of client's results every every_s seconds until stop
    or the end of its connection; record["read"] counts them, and the client
    gets them back for its next messages."""
    while not stop.wait(every_s):
        try:
            data = client.sock.recv(piece)
        except OSError:
            data = b""
        if not data:
            record["ended"] = True
            return
        record["read"] += len(data)
        client.unread(data)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_reader_at_a_trickle_past_its_share_gives_its_place_up_to_another_peers_frames(build_dir, tmp_path,
                                                                                        protocol):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"echo": dummy_model()})
    # A share of 16 MiB; a client that takes something of its result every
    # second is never given up for the write time-out.
    env = {"KZ_SERVER_MAX_HELD_BYTES": str(64 * MIB), "KZ_SERVER_REQUEST_TIMEOUT_S": "3",
           "KZ_SERVER_WRITE_TIMEOUT_S": "600"}
    with running_server(build_dir, zoo, protocol, env) as server:
        # Its frame, with what it costs while it runs, and its result are past
        # its share: it holds the one place past a share while it trickles.
        reader = StreamClient(protocol, server.port, source="127.0.0.2", receive_buffer=4096)
        reader.send_frame(indexed_frame(0, 24 * MIB))
        stop = threading.Event()
        record = {"read": 0}
        trickling = threading.Thread(target=trickle, args=(reader, stop, record), daemon=True)
        trickling.start()
        other = None
        try:
            began = time.monotonic()
            while not record["read"] and not record.get("ended") and time.monotonic() < began + 120:
                time.sleep(0.1)
            assert record["read"], "the reader's result never began to come"

            # Another address's frames need that place too (what each costs
            # while it runs takes it past its share): they are answered.
            other = StreamClient(protocol, server.port, source="127.0.0.3")
            for index in range(2):
                other.send_frame(indexed_frame(index, 10 * MIB))
                try:
                    result = other.result()
                except Ended as ended:
                    pytest.fail(f"the well-behaved stream was ended while it waited: {ended}")
                assert result[0] == index and len(result[1]) == 10 * MIB - 16
        finally:
            stop.set()
            trickling.join(timeout=30)
            if other:
                other.close()

        # The stream that stalled is the one ended: its result was dropped,
        # its connection ends before the rest of it.
        reader.sock.settimeout(60)
        taken = record["read"]
        while True:
            data = reader.sock.recv(1 << 20)
            if not data:
                break
            taken += len(data)
        reader.close()
        assert taken < 24 * MIB, "the reader at a trickle kept its place and got its whole result"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_stream_of_an_overloaded_address_is_served_in_order(build_dir, tmp_path, protocol):
    clients, frames, frame_bytes = 32, 2, MIB
    zoo = tmp_path / "zoo"
    # The model's own document makes it slow: frames wait for room behind
    # frames that run (some 48 s of the device's time in all, more on a busy
    # machine), far longer than the request time-out. That time-out still
    # bounds what each client itself does, its configuration sent after the
    # 101 included: 32 clients in one busy interpreter on a loaded machine
    # (under the thread sanitizer's runtime too) were seen to take 5 to 10 s
    # for it, so it is 15 s, and the device's time grows with it.
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=750)})
    env = {"KZ_SERVER_MAX_HELD_BYTES": str(16 * MIB), "KZ_SERVER_REQUEST_TIMEOUT_S": "15"}
    with running_server(build_dir, zoo, protocol, env) as server:
        outcomes = [None] * clients

        def client(number):
            try:
                stream = StreamClient(protocol, server.port, "slow", source="127.0.0.2", timeout=600)
            except (Ended, OSError) as error:
                outcomes[number] = f"not served: {error!r}"
                return
            sender = threading.Thread(
                target=lambda: [stream.send_frame(indexed_frame(index, frame_bytes)) for index in range(frames)],
                daemon=True)
            sender.start()
            try:
                for index in range(frames):
                    result = stream.result()
                    if result[0] != index:
                        outcomes[number] = f"result {result[0]} came where {index} was due"
                        return
                outcomes[number] = "served"
            except (Ended, OSError) as error:
                outcomes[number] = f"ended: {error}"
            finally:
                stream.close()
                sender.join(timeout=30)

        threads = [threading.Thread(target=client, args=(number,), daemon=True) for number in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=900)
    failed = [outcome for outcome in outcomes if outcome != "served"]
    assert not failed, f"{len(failed)} of {clients} streams: {failed[:3]}"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_client_that_reads_its_result_a_few_kib_at_a_time_is_waited_for(build_dir, tmp_path, protocol):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"echo": dummy_model()})
    env = {"KZ_SERVER_WRITE_TIMEOUT_S": "2"}
    with running_server(build_dir, zoo, protocol, env) as server:
        client = StreamClient(protocol, server.port, receive_buffer=4096, timeout=60)
        client.send_frame(indexed_frame(0, 2 * MIB))
        stop = threading.Event()
        record = {"read": 0}
        # It takes something every half second, for far longer than the
        # write time-out: never nothing for that long.
        trickling = threading.Thread(target=trickle, args=(client, stop, record, 8192, 0.5), daemon=True)
        trickling.start()
        time.sleep(8)
        stop.set()
        trickling.join(timeout=30)
        assert not record.get("ended"), f"given up after {record['read']} bytes"
        try:
            result = client.result()
        except Ended as ended:
            pytest.fail(f"the client that kept reading was given up: {ended}")
        finally:
            client.close()
        assert result[0] == 0 and len(result[1]) == 2 * MIB - 16


# Run inside a network namespace of its own (root): a /64 routed to the
# loopback, so that this process may connect from any of its addresses, and
# another /64 for another host. Prints what each host was served, as JSON.
NETWORK_CASE = r"""
import json, subprocess, sys
sys.path.insert(0, sys.argv[2])
from stream_clients import Ended, StreamClient
from task_server_support import running_server
import pathlib

build_dir, zoo, protocol = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[3]), sys.argv[4]
for command in (["ip", "link", "set", "lo", "up"],
                ["ip", "-6", "route", "add", "local", "2001:db8:5::/64", "dev", "lo"],
                ["ip", "-6", "route", "add", "local", "2001:db8:6::/64", "dev", "lo"],
                ["sysctl", "-q", "-w", "net.ipv6.ip_nonlocal_bind=1"]):
    subprocess.run(command, check=True)

def served(source):
    try:
        stream = StreamClient(protocol, server.port, source=source, host="::1", timeout=20)
    except (Ended, OSError):
        return None
    try:
        stream.send_frame(json.dumps({"from": source}).encode())
        return stream if stream.result() == {"from": source} else stream.close()
    except (Ended, OSError):
        stream.close()
        return None

env = {"KZ_SERVER_BIND_ADDRESS": "::", "KZ_SERVER_MAX_CONNECTIONS": "16", "KZ_SERVER_MAX_CONNECTIONS_PER_PEER": "4"}
outcome = {}
with running_server(build_dir, zoo, protocol, env) as server:
    held = []
    for number in range(1, 5):
        source = f"2001:db8:5::{number:x}"
        for _ in range(4):
            stream = served(source)
            if stream:
                held.append(stream)
    outcome["network_streams"] = len(held)
    other = served("2001:db8:6::1")
    outcome["other_host_served"] = other is not None
    for stream in held + [other]:
        if stream:
            stream.close()
print(json.dumps(outcome))
"""


def ipv6_namespaces_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up && ip -6 addr show dev lo | grep -q ::1"],
                           capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not ipv6_namespaces_available(),
                    reason="a network namespace with IPv6 on its loopback needs root, unshare and ip")
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_the_addresses_of_one_ipv6_network_are_one_peer(build_dir, tmp_path, protocol):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"echo": dummy_model()})
    here = pathlib.Path(__file__).resolve().parent
    done = subprocess.run(["unshare", "-n", sys.executable, "-c", NETWORK_CASE, str(build_dir), str(here), str(zoo),
                           protocol], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    # Four addresses of one /64 hold one peer's slots (4 of 16), not all 16.
    assert outcome["network_streams"] == 4, outcome
    assert outcome["other_host_served"], outcome
