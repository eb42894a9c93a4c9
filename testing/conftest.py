"""The tests' folders live under a short temporary root of this run: the agent's pipes are Unix
sockets under its platform root, and a socket path holds at most 107 bytes, which pytest's own
root (/tmp/pytest-of-USER/pytest-N/popen-gwK/TEST0/...) leaves too little room for. Side by side,
the workers get folders of their own under it (pytest-xdist hands each its own basetemp)."""
import shutil
import tempfile


def pytest_configure(config):
    if config.option.basetemp or hasattr(config, "workerinput"):
        return
    config.option.basetemp = tempfile.mkdtemp(prefix="hvt-")
    config._halvarine_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    root = getattr(config, "_halvarine_basetemp", None)
    if root:
        shutil.rmtree(root, ignore_errors=True)
