"""Debian's Tomcat 10 on loopback, writing real access logs: catalina.sh run over a CATALINA_BASE of
the test's own (one connector on 127.0.0.1, no shutdown port), ended by the caller. The root web
application serves a page and a servlet, /hold?ms=N, that holds the request N milliseconds, so that a
log's duration field shows its unit. Each access log valve writes a log file of its own."""
import shutil
import subprocess
from pathlib import Path
from xml.sax.saxutils import quoteattr

from testing.weblogs.server import LoopbackServer, free_port

HOME = Path("/usr/share/tomcat10")
SERVLET_API = HOME / "lib" / "servlet-api.jar"

HOLD = """import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

public class Hold extends HttpServlet {
  @Override
  protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws java.io.IOException {
    try {
      Thread.sleep(Long.parseLong(req.getParameter("ms")));
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    resp.setContentType("text/plain");
    resp.getWriter().write("held\\n");
  }
}
"""

APP_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0" metadata-complete="true">
  <servlet><servlet-name>hold</servlet-name><servlet-class>Hold</servlet-class></servlet>
  <servlet-mapping><servlet-name>hold</servlet-name><url-pattern>/hold</url-pattern></servlet-mapping>
</web-app>
"""


class Tomcat(LoopbackServer):
    """One server whose CATALINA_BASE is base (a folder the test names: a folder called tomcat10 tells
    the log reader the version); logs maps a log's name to its AccessLogValve pattern, and the log of
    name N is base/logs/N.log."""
    name = "tomcat10"

    def __init__(self, base: Path, logs: dict):
        self.base = base
        self.port = free_port()
        self.logs = {name: base / "logs" / f"{name}.log" for name in logs}
        for sub in ("conf", "logs", "temp", "work", "webapps/ROOT/WEB-INF/classes"):
            (base / sub).mkdir(parents=True, exist_ok=True)
        for f in ("web.xml", "logging.properties"):
            shutil.copy(HOME / "etc" / f, base / "conf" / f)
        root = base / "webapps" / "ROOT"
        (root / "index.html").write_text("<html>shop</html>\n")
        (root / "WEB-INF" / "web.xml").write_text(APP_XML)
        src = base / "temp" / "Hold.java"
        src.write_text(HOLD)
        subprocess.run(["javac", "-cp", str(SERVLET_API), "-d", str(root / "WEB-INF" / "classes"), str(src)],
                       check=True, capture_output=True, timeout=120)
        # Unbuffered, so that a line is in the file once its request is answered.
        valves = "".join(
            f'        <Valve className="org.apache.catalina.valves.AccessLogValve" directory="logs" prefix="{name}" '
            f'suffix=".log" rotatable="false" buffered="false" pattern={quoteattr(pattern)}/>\n'
            for name, pattern in logs.items())
        (base / "conf" / "server.xml").write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="{self.port}" address="127.0.0.1" protocol="HTTP/1.1"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false">
{valves}      </Host>
    </Engine>
  </Service>
</Server>
""")
        env = dict(CATALINA_HOME=str(HOME), CATALINA_BASE=str(base), CATALINA_TMPDIR=str(base / "temp"),
                   CATALINA_OUT=str(base / "logs" / "catalina.out"),
                   JAVA_OPTS="-Xms32m -Xmx192m -XX:TieredStopAtLevel=1 -Djava.security.egd=file:/dev/urandom")
        self.start([str(HOME / "bin" / "catalina.sh"), "run"], env, timeout=120)
