"""The agent's kyv_ tables end to end: live-query tasks of the test centre read file versions of PE
images and the machine's certificate stores through the osqueryd stand-in's SQL and the extension."""
import json
import struct
import subprocess

from testing.e2e import regstore
from testing.e2e.test_osquery import standin
from testing.e2e.test_tasks import GRANTS, answer_of

RC = """1 VERSIONINFO
FILEVERSION 10,0,19041,3636
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "10.0.19041.3636 (WinBuild)"
      VALUE "ProductName", "%s"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def pe_image(path, product):
    """A PE image with a version resource, linked by binutils-mingw-w64."""
    rc, obj = path.with_suffix(".rc"), path.with_suffix(".o")
    rc.write_text(RC % product)
    subprocess.run(["x86_64-w64-mingw32-windres", "--preprocessor=cat", "-O", "coff", "-o", str(obj), str(rc)],
                   check=True)
    subprocess.run(["x86_64-w64-mingw32-ld", "-o", str(path), str(obj)], check=True)
    rc.unlink()
    obj.unlink()


def win(host_path):
    """The Windows form of a host path while C: is the host's root."""
    return "C:" + str(host_path).replace("/", "\\")


def test_live_queries_read_file_versions_and_certificates(centre, agent, tmp_path):
    bins = tmp_path / "bin"
    bins.mkdir()
    pe_image(bins / "app.exe", "Halvarine App")
    pe_image(bins / "svc.dll", "Halvarine Service")
    (bins / "notes.txt").write_text("no version here")
    der = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", "/dev/null", "-subj", "/CN=e2e.example", "-days", "30",
                          "-outform", "DER"], check=True, capture_output=True).stdout
    blob = struct.pack("<III", 3, 1, 4) + b"sha1" + struct.pack("<III", 32, 1, len(der)) + der
    regstore.write_key(agent.platform, "HKLM", r"SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates\ABCD",
                       {"Blob": regstore.binary(blob)})

    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start()
    agent.wait_log(GRANTS, timeout=60)
    agent.wait_log(r'msg="osqueryd started"', timeout=60)
    # osqueryd tells on its standard error when the extension has registered its tables.
    agent.wait_log(r"Extension kyv registered", timeout=60)

    task = centre.send_task("live_query", {
        "sql": "select path, fixed_version, product_name, error from kyv_file_version where path like '%s'"
               % win(bins / "%")})
    answer = answer_of(centre, task, timeout=60)
    assert answer["status"] == "ok", json.dumps(answer)
    assert answer["data"]["rows"] == [
        {"path": win(bins / "app.exe"), "fixed_version": "10.0.19041.3636", "product_name": "Halvarine App",
         "error": ""},
        {"path": win(bins / "notes.txt"), "fixed_version": "", "product_name": "", "error": "no version resource"},
        {"path": win(bins / "svc.dll"), "fixed_version": "10.0.19041.3636", "product_name": "Halvarine Service",
         "error": ""},
    ], answer

    task = centre.send_task("live_query", {
        "sql": "select store, physical, thumbprint, common_name, self_signed, key_type, error from kyv_certificates"})
    answer = answer_of(centre, task, timeout=60)
    assert answer["status"] == "ok", json.dumps(answer)
    assert answer["data"]["rows"] == [
        {"store": "Root", "physical": "registry", "thumbprint": "ABCD", "common_name": "e2e.example",
         "self_signed": "1", "key_type": "ec", "error": ""}], answer
