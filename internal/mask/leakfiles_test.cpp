// The whole-file leak corpus: one file of each format FileAs meets, with planted secrets
// ([[S:...]]), secrets that only a catalog's formats and words reveal ([[C:...]]) and
// neighbouring values that must stay in clear ([[K:...]]), read at their usual paths without a
// catalog and with one.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/mask/fileas.h"
#include "internal/mask/leak_testutil.h"
#include "internal/mask/obs.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::mask {

std::shared_ptr<const Engine> leakFilesCatalogEngine();

namespace {

namespace fs = std::filesystem;

struct planted {
  std::string value;
  int64_t line;
  char mark;  // 'S', 'C' or 'K'
};

using halvarine::testutil::readFile;

// The text without its markers, and each marked value with its 1-based line.
std::pair<std::string, std::vector<planted>> unmark(std::string_view in) {
  leaktest::sample smp = leaktest::unmark(in, "SCK");
  std::vector<planted> marks;
  for (const leaktest::marked& m : smp.marks)
    marks.push_back({smp.text.substr(m.s, m.e - m.s), lineCol(smp.text, m.s).first, m.mark});
  return {std::move(smp.text), std::move(marks)};
}

struct corpusFile {
  std::string name;
  std::string path;
};

const corpusFile kCorpus[] = {
    {"web.config", "C:/inetpub/wwwroot/shop/web.config"},
    {"appsettings.json", "C:/srv/api/appsettings.json"},
    {"values.yaml", "/srv/chart/values.yaml"},
    {".env", "/srv/app/.env"},
    {"app.ini", "C:/ProgramData/svc/app.ini"},
    {"application.properties", "/opt/shop/config/application.properties"},
    {"nginx.conf", "/etc/nginx/nginx.conf"},
    {"httpd.conf", "/etc/httpd/conf/httpd.conf"},
    {"shadow", "/etc/shadow"},
    {".htpasswd", "/srv/site/.htpasswd"},
    {"deploy.sh", "/srv/app/deploy.sh"},
    {".bash_history", "/root/.bash_history"},
    // Made by tools/make_leak_corpus.py: files that no catalog format names, read by the
    // built-in formats and credential-file readers, and the same files under a catalog.
    {"generated/settings.xml", "C:/ProgramData/Shop/settings.xml"},
    {"generated/deployment.yaml", "/srv/k8s/deployment.yaml"},
    {"generated/registry.json", "/root/.docker/registry.json"},
    {"generated/kubeconfig.yaml", "/home/ops/.kube/kubeconfig.yaml"},
    {"generated/.netrc", "/home/ops/.netrc"},
    {"generated/.pgpass", "/var/lib/postgresql/.pgpass"},
    {"generated/.git-credentials", "C:/Users/ci/.git-credentials"},
    {"generated/users.htpasswd", "C:/Apache24/conf/users.htpasswd"},
    {"generated/wp-config.php", "/var/www/html/wp-config.php"},
    {"generated/redis.conf", "C:/Redis/redis.conf"},
    {"generated/wg0.conf", "/etc/wireguard/wg0.conf"},
    {"generated/sssd.conf", "/etc/sssd/sssd.conf"},
    {"generated/.npmrc", "/home/ci/.npmrc"},
    {"generated/gradle.properties", "/home/ci/.gradle/gradle.properties"},
    {"generated/settings.py", "/srv/portal/portal/settings.py"},
    {"generated/machine.config", "C:/Windows/Microsoft.NET/Framework64/v4.0.30319/Config/machine.config"},
    {"generated/oauth.json", "/var/lib/app/oauth.json"},
    {"generated/ConsoleHost_history.txt",
     "C:/Users/ops/AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt"},
    {"generated/.zsh_history", "/home/ops/.zsh_history"},
    {"generated/ops-notes.txt", "C:/Users/ops/Desktop/ops-notes.txt"},
    {"generated/.vault-token", "/home/ops/.vault-token"},
    {"generated/ta.key", "/etc/openvpn/server/ta.key"},
    {"generated/ci-job.log", "/var/lib/runner/_diag/ci-job.log"},
    {"generated/compose.yml", "/srv/orders/compose.yml"},
    {"generated/state.tfstate", "/srv/infra/terraform.tfstate"},
    {"generated/unattend.xml", "C:/Windows/Panther/unattend.xml"},
    {"generated/sa-key.json", "/etc/app/sa-key.json"},
    {"generated/client.ovpn", "/etc/openvpn/client/client.ovpn"},
    {"generated/default.js", "/srv/api/config/default.js"},
    {"generated/build.sh", "/srv/ci/build.sh"},
    {"generated/grafana.ini", "/etc/grafana/grafana.ini"},
    {"generated/haproxy.cfg", "/etc/haproxy/haproxy.cfg"},
    {"generated/rclone.conf", "/home/ops/.config/rclone/rclone.conf"},
    {"generated/postgresql.auto.conf", "/var/lib/postgresql/16/main/postgresql.auto.conf"},
    {"generated/laravel.env", "/var/www/portal/.env"},
    {"generated/provision.ps1", "C:/Scripts/provision.ps1"},
    {"generated/deploy.yml", "/srv/repo/.github/workflows/deploy.yml"},
    {"generated/server.js", "/srv/orders/server.js"},
    {"generated/autounattend.xml", "D:/autounattend.xml"},
};

TEST(LeakFiles, NoPlantedSecretSurvivesFileAsAndEachHasASummary) {
  const std::pair<const char*, std::shared_ptr<const Engine>> engines[] = {{"no catalog", New(nullptr, nullptr)},
                                                                           {"catalog", leakFilesCatalogEngine()}};
  for (const auto& [engineName, e] : engines) {
    const bool withCatalog = e->cat != nullptr;
    for (const corpusFile& f : kCorpus) {
      std::string raw = readFile(fs::path(HALVARINE_SOURCE_DIR) / "internal/mask/testdata/leakfiles" / f.name);
      ASSERT_FALSE(raw.empty()) << f.name;
      auto [text, marks] = unmark(raw);
      Obs o = e->Begin({});
      fileResult r = FileAs(o, 3, f.path, text, "", false);
      size_t secrets = 0;
      for (const planted& m : marks) {
        if (m.mark == 'C' && !withCatalog) continue;
        if (m.mark == 'K') {
          EXPECT_NE(r.text.find(m.value), std::string::npos)
              << engineName << " " << f.name << ": near miss masked: " << m.value << "\n"
              << r.text;
          continue;
        }
        ++secrets;
        EXPECT_EQ(r.text.find(m.value), std::string::npos)
            << engineName << " " << f.name << ": planted secret left in clear: " << m.value << "\n"
            << r.text;
        bool described =
            std::any_of(o.Summaries().begin(), o.Summaries().end(), [&](const Summary& s) { return s.line == m.line; });
        EXPECT_TRUE(described) << engineName << " " << f.name << ": no Summary on line " << m.line << " for "
                               << m.value;
      }
      EXPECT_GT(secrets, 0u) << f.name;
      for (const Summary& s : o.Summaries()) EXPECT_EQ(s.file, 3) << engineName << " " << f.name;
      EXPECT_TRUE(o.Warnings().empty()) << engineName << " " << f.name;
    }
  }
}

// A directive whose first argument names the secret (SetEnv DB_PASSWORD V): read as a file of
// no known format, with the catalog formats, and with a catalog format of directive lines.
TEST(LeakFiles, SecretNamedByADirectiveArgument) {
  auto directiveCatalog = [] {
    auto cat = std::make_shared<Catalog>();
    formatRule r;
    r.id = "directives";
    r.parser = "lines";
    r.detect.extensions = {"conf"};
    r.params.keyStyle = "directive";
    r.params.comment = {"#"};
    cat->formats.push_back(r);
    return New(cat, nullptr);
  };
  const std::pair<const char*, std::shared_ptr<const Engine>> engines[] = {{"no catalog", New(nullptr, nullptr)},
                                                                           {"catalog", leakFilesCatalogEngine()},
                                                                           {"directive format", directiveCatalog()}};
  std::string raw =
      readFile(fs::path(HALVARINE_SOURCE_DIR) / "internal/mask/testdata/leakfiles" / "directive_args.conf");
  ASSERT_FALSE(raw.empty());
  auto [text, marks] = unmark(raw);
  for (const auto& [engineName, e] : engines) {
    Obs o = e->Begin({});
    fileResult r = FileAs(o, 0, "/etc/nginx/conf.d/directive_args.conf", text, "", false);
    EXPECT_EQ(r.coverage, std::string(engineName) == "directive format" ? "format" : "generic") << engineName;
    for (const planted& m : marks) {
      const bool clear = r.text.find(m.value) != std::string::npos;
      if (m.mark == 'K') {
        EXPECT_TRUE(clear) << engineName << ": near miss masked: " << m.value << "\n" << r.text;
        continue;
      }
      EXPECT_FALSE(clear) << engineName << ": planted secret left in clear: " << m.value << "\n" << r.text;
      bool described =
          std::any_of(o.Summaries().begin(), o.Summaries().end(), [&](const Summary& s) { return s.line == m.line; });
      EXPECT_TRUE(described) << engineName << ": no Summary on line " << m.line << " for " << m.value;
    }
  }
}

}  // namespace

// The engine of a catalog with words and file formats of its own (leakfiles_tools_posix_test.cpp
// uses it too).
std::shared_ptr<const Engine> leakFilesCatalogEngine() {
  auto cat = std::make_shared<Catalog>();
  cat->words = {"signing key", "validation key", "decryption key"};
  for (auto [parser, exts] : {std::pair<std::string, std::vector<std::string>>{"xml", {"config"}},
                              {"json", {"json"}},
                              {"yaml", {"yaml", "yml"}}}) {
    formatRule r;
    r.id = parser;
    r.parser = parser;
    r.detect.extensions = exts;
    if (parser == "yaml") r.params.comment = {"#"};
    cat->formats.push_back(r);
  }
  return New(cat, nullptr);
}

}  // namespace halvarine::mask
