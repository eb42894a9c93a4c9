"""Puts the stand-in programs of this folder where the agent runs them from: the Windows system
folder (C:\\Windows\\System32, the default when SystemRoot is not set) of a test's C: volume, with
the JSON file that drives each beside it."""
import json
import shutil
from pathlib import Path

FAKES = Path(__file__).resolve().parent

# Where each program lives below the system folder.
SYSTEM_PATHS = {
    "auditpol.exe": "auditpol.exe",
    "powershell.exe": "WindowsPowerShell/v1.0/powershell.exe",
    "w32tm.exe": "w32tm.exe",
}


def system_folder(c_root) -> Path:
    """The host folder of C:\\Windows\\System32 on a C: volume mapped to c_root."""
    return Path(c_root) / "Windows" / "System32"


def install(c_root, name: str, config: dict | None = None) -> Path:
    """Copies the fake `name` to its system path under c_root (the host folder of the test's C:
    volume), writes its configuration (none: the fake's defaults) and answers the installed path."""
    target = system_folder(c_root) / SYSTEM_PATHS.get(name, name)
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(FAKES / name, target)
    target.chmod(0o755)
    configure(target, config)
    return target


def configure(installed: Path, config: dict | None) -> None:
    """Replaces the configuration of an installed fake (none: removes it)."""
    cfg = Path(str(installed) + ".json")
    if config is None:
        cfg.unlink(missing_ok=True)
    else:
        cfg.write_text(json.dumps(config))


def runs(log) -> list:
    """The argument lists of the runs a fake wrote to its `log` file, in order."""
    p = Path(log)
    return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []
