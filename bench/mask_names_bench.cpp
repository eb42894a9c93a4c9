// Cost of judging configuration key names, the test every value found under a name goes through.
#include <benchmark/benchmark.h>

#include "internal/mask/engine.h"

namespace {

using halvarine::mask::New;

// Key names as they appear in real configuration files: web.config and appsettings, .env files,
// php.ini, my.cnf, postgresql.conf, redis.conf, nginx, Apache, Spring, Tomcat, Docker and IIS.
const std::vector<std::string> kNames = {
    "connectionString",
    "ConnectionStrings:DefaultConnection",
    "machineKey",
    "validationKey",
    "decryptionKey",
    "publicKeyToken",
    "DB_PASSWORD",
    "DB_HOST",
    "DB_PORT",
    "DB_USERNAME",
    "APP_KEY",
    "APP_DEBUG",
    "MAIL_PASSWORD",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "REDIS_URL",
    "session.save_path",
    "upload_max_filesize",
    "max_execution_time",
    "mysqli.default_pw",
    "innodb_buffer_pool_size",
    "bind-address",
    "password",
    "ssl_cert_file",
    "password_encryption",
    "listen_addresses",
    "shared_buffers",
    "requirepass",
    "masterauth",
    "maxmemory-policy",
    "proxy_pass",
    "ssl_certificate_key",
    "server_tokens",
    "client_max_body_size",
    "SSLCertificateKeyFile",
    "ServerTokens",
    "AuthUserFile",
    "spring.datasource.password",
    "spring.datasource.url",
    "management.endpoints.web.exposure.include",
    "keystorePass",
    "truststoreFile",
    "maxThreads",
    "clientSecret",
    "tenantId",
    "api_key",
    "apiToken",
    "log_level",
    "PasswordComplexity",
    "MinimumPasswordLength",
    "LockoutBadCount",
    "ServiceAccountPassword",
    "identity.impersonate",
    "userName",
    "PWD",
    "HOME",
    "JAVA_OPTS",
    "oauth2.client.client-secret",
    "hash_alg",
    "PasswordLastSet",
};

// The engine is made before the timed loop, with neither a catalog nor a reuse key, so the figures
// cover judging alone and not the cost of construction.
void BM_judgeName(benchmark::State& state) {
  auto e = New(nullptr, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    // The result is handed to DoNotOptimize because nothing else uses it; without that the call
    // could be optimised away and an empty loop timed.
    benchmark::DoNotOptimize(e->judgeName(kNames[i]));
    // A compare and reset costs less than a division, so stepping through the names adds little to
    // a short call. The index returns to 0 after the last name, and the time reported is an
    // average over the whole list.
    if (++i == kNames.size()) i = 0;
  }
  // One iteration judges one name, so items per second reads as names per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_judgeName);

// Adds the question asked of a value once its name has been judged, so the difference from
// BM_judgeName is the cost of keeps.
void BM_judgeNameAndKeeps(benchmark::State& state) {
  auto e = New(nullptr, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    auto v = e->judgeName(kNames[i]);
    // The && calls keeps only for names judged secret; for the other names an iteration costs the
    // judgement alone.
    benchmark::DoNotOptimize(v.secret && v.keeps("sha256"));
    if (++i == kNames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_judgeNameAndKeeps);

}  // namespace

BENCHMARK_MAIN();
