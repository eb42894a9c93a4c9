"""osqueryd as the agent's supervised child, over the osqueryd stand-in (testing/osqueryd): the
extension serves osqueryd's process alone."""
import os
import socket
from pathlib import Path




def standin():
    build = os.environ.get("HALVARINE_BUILD_DIR")
    p = Path(build) / "testing" / "osqueryd" / "osqueryd" if build else None
    assert p and p.is_file(), "the osqueryd stand-in is built (HALVARINE_BUILD_DIR names the build folder)"
    return p


def test_only_osqueryd_is_served(centre, agent):
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start()
    agent.wait_log(r'msg="osqueryd started"', timeout=60)
    pipes = agent.platform / "pipes"
    manager = pipes / "halvarine-agent-osquery"

    def extension_socket():
        return [p for p in pipes.glob("halvarine-agent-osquery.*")]

    centre.record.wait_for(lambda r: extension_socket(), timeout=60)
    ext = extension_socket()[0]
    assert ext.stat().st_mode & 0o777 == 0o600
    # A ping of the Extension interface, strict binary: this process is not osqueryd, so the
    # extension closes the connection without an answer.
    ping = b"\x80\x01\x00\x01" + (4).to_bytes(4, "big") + b"ping" + (1).to_bytes(4, "big") + b"\x00"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(ext))
        try:
            s.sendall(ping)
            answer = s.recv(64)
        except (ConnectionResetError, BrokenPipeError):
            answer = b""
        assert answer == b""
    agent.wait_log(r'msg="osquery extension: a connection not from osqueryd was refused"', timeout=30)
    assert manager.exists()
