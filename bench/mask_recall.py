#!/usr/bin/env python3
"""Recall of the masking engine on host files made afresh: cloud credential files, CI logs,
Windows set-up answers, PowerShell and shell histories, VPN, service and application files, as
an operator's servers hold them, each with freshly drawn secrets ([[S:...]]) and the clear values
beside them ([[K:...]]). Every file goes through bench/maskfile (FileAs at its usual path) without
a catalog and with one; the report counts the planted secrets left in clear (any line of a
secret of 6 bytes or more found in the output) and the clear values masked (a clear value no
longer on its line), and checks that masked JSON, XML and YAML still parse where the original
did. The values are drawn anew on every run (the seed is printed; -seed N repeats a run), so
the files are never the leak corpora's.

    bench/mask_recall.py BUILD_DIR [-seed N] [-set 1|2] [-keep DIR]

BUILD_DIR holds bench/maskfile/maskfile. -set chooses one of two sets of files of different
services (the second written apart from the engine's development, as a check on the first).
-keep writes the files and the masked outputs to DIR. Exit status 0; the figures are the
result."""
import base64, json, os, random, re, string, subprocess, sys, tempfile
import xml.etree.ElementTree as ET

try:
    import yaml
except ImportError:  # python3-yaml
    yaml = None

args = sys.argv[1:]
if not args:
    sys.exit(__doc__)
build = args.pop(0)
seed = random.SystemRandom().randrange(1 << 30)
keep = None
which = '1'
while args:
    a = args.pop(0)
    if a == '-seed':
        seed = int(args.pop(0))
    elif a == '-keep':
        keep = args.pop(0)
    elif a == '-set':
        which = args.pop(0)
    else:
        sys.exit('unknown argument ' + a)
rng = random.Random(seed)

LOW, UP, DIG = string.ascii_lowercase, string.ascii_uppercase, string.digits
ALNUM = LOW + UP + DIG
B64 = ALNUM + '+/'
HEX = '0123456789abcdef'


def rnd(n, alpha=ALNUM):
    return ''.join(rng.choice(alpha) for _ in range(n))


def pw():
    """A password as people choose them: a word, digits and a sign, or a generated one."""
    words = ['Summit', 'Harbor', 'Falcon', 'Granite', 'Meadow', 'Copper', 'Lantern', 'Orchid', 'Tundra', 'Ember']
    if rng.random() < 0.5:
        return rng.choice(words) + rnd(2, DIG) + rng.choice('!#%+_.') + rnd(3, ALNUM)
    return rnd(4, UP) + rnd(4, LOW) + rnd(3, DIG) + rng.choice('-_.+') + rnd(3, ALNUM)


def b64(n):
    return base64.b64encode(bytes(rng.randrange(256) for _ in range(n))).decode()


def hexs(n):
    return rnd(n, HEX)


def wpsalt():
    return ''.join(rng.choice(ALNUM + '!@#$%^&*()-_[]{}<>~+=,.;:/?|') for _ in range(64))


def guid():
    return '-'.join(rnd(n, HEX) for n in (8, 4, 4, 4, 12))


def pem(label, lines=6):
    body = '\n'.join(b64(48) for _ in range(lines)) + '\n' + b64(20)
    return '-----BEGIN %s-----\n%s\n-----END %s-----' % (label, body, label)


S = lambda v: '[[S:%s]]' % v
K = lambda v: '[[K:%s]]' % v


def aws_id():
    return 'AKIA' + rnd(16, UP + DIG)


def aws_secret():
    return rnd(18) + '/' + rnd(10) + '+' + rnd(9) + 'a1'


def ghp():
    return 'ghp_' + rnd(36)


def hvs():
    return 'hvs.' + rnd(24 + rng.randrange(70), ALNUM + '_-')


def slack_hook():
    return 'T%s/B%s/%s' % (rnd(8, UP + DIG), rnd(10, UP + DIG), rnd(24))


def utf16_b64(text):
    return base64.b64encode(text.encode('utf-16-le')).decode()


files = {}


def set_one():
    global files
    u1, u2 = 'svc_' + rnd(5, LOW), 'ops' + rnd(3, DIG)
    files['/home/ops/.aws/credentials'] = f"""[default]
aws_access_key_id = {S(aws_id())}
aws_secret_access_key = {S(aws_secret())}
region = {K('eu-central-1')}

[prod-admin]
aws_access_key_id={S('ASIA' + rnd(16, UP + DIG))}
aws_secret_access_key={S(aws_secret())}
aws_session_token={S(b64(180))}
output = {K('json')}
"""
    files['/home/ops/.aws/config'] = f"""[default]
region = {K('eu-central-1')}
[profile deploy]
role_arn = {K('arn:aws:iam::' + rnd(12, DIG) + ':role/Deploy')}
source_profile = {K('default')}
mfa_serial = {K('arn:aws:iam::' + rnd(12, DIG) + ':mfa/ops')}
credential_process = {K('/usr/local/bin/aws-vault exec deploy --json')}
"""
    proj = 'acme-' + rnd(6, LOW)
    files['/etc/app/gcp-sa.json'] = json.dumps({
        'type': 'service_account', 'project_id': proj, 'private_key_id': hexs(40),
        'private_key': pem('PRIVATE KEY', 8) + '\n', 'client_email': 'deployer@%s.iam.gserviceaccount.com' % proj,
        'client_id': rnd(21, DIG), 'auth_uri': 'https://accounts.google.com/o/oauth2/auth',
        'token_uri': 'https://oauth2.googleapis.com/token',
        'auth_provider_x509_cert_url': 'https://www.googleapis.com/oauth2/v1/certs',
        'universe_domain': 'googleapis.com'}, indent=2) + '\n'
    # Marks are set on the JSON text after dumping, so that the escapes stay as written.
    sa = files['/etc/app/gcp-sa.json']
    sa = re.sub(r'("private_key": ")(-----BEGIN PRIVATE KEY-----\\n)(.*?)(\\n-----END)',
                lambda m: m.group(1) + m.group(2) + S(m.group(3)) + m.group(4), sa, flags=re.S)
    for k in ('type', 'project_id', 'private_key_id', 'client_email', 'client_id', 'auth_uri', 'token_uri',
              'auth_provider_x509_cert_url', 'universe_domain'):
        sa = re.sub(r'("%s": ")([^"]*)(")' % k, lambda m: m.group(1) + K(m.group(2)) + m.group(3), sa)
    files['/etc/app/gcp-sa.json'] = sa

    files['/home/ops/.azure/sp-deploy.json'] = f"""{{
  "appId": "{K(guid())}",
  "displayName": "{K('sp-deploy-' + rnd(4, LOW))}",
  "password": "{S(rnd(8) + '~' + rnd(31, ALNUM + '_.-'))}",
  "tenant": "{K(guid())}"
}}
"""
    tfkey = pem('RSA PRIVATE KEY', 10)
    tfbody = tfkey.split('\n', 1)[1].rsplit('\n', 1)[0].replace('\n', '\\n')
    files['/srv/infra/terraform.tfstate'] = f"""{{
  "version": 4,
  "terraform_version": "{K('1.7.4')}",
  "serial": 42,
  "resources": [
    {{
      "mode": "managed",
      "type": "{K('aws_db_instance')}",
      "name": "main",
      "instances": [
        {{
          "attributes": {{
            "identifier": "{K('orders-db')}",
            "username": "{K('dbadmin')}",
            "password": "{S(pw())}",
            "port": {K('5432')},
            "storage_encrypted": {K('true')}
          }},
          "sensitive_attributes": []
        }}
      ]
    }},
    {{
      "mode": "managed",
      "type": "tls_private_key",
      "name": "deploy",
      "instances": [
        {{
          "attributes": {{
            "algorithm": "{K('RSA')}",
            "private_key_pem": "-----BEGIN RSA PRIVATE KEY-----\\n{S(tfbody)}\\n-----END RSA PRIVATE KEY-----\\n",
            "public_key_fingerprint_md5": "{K(':'.join(rnd(2, HEX) for _ in range(16)))}",
            "rsa_bits": {K('4096')}
          }}
        }}
      ]
    }}
  ]
}}
"""

    ts = lambda i: '2026-03-%02dT%02d:%02d:%02d.%07dZ' % (rng.randrange(1, 28), rng.randrange(24), i % 60, i % 59,
                                                          rng.randrange(10**7))
    hook = slack_hook()
    files['/var/lib/runner/_diag/job-build.log'] = '\n'.join([
        f"{ts(1)} ##[group]Run actions/checkout@{K('v4')}",
        f"{ts(2)} Syncing repository: {K('acme/orders-api')}",
        f"{ts(3)} [command]/usr/bin/git clone https://x-access-token:{S(ghp())}@github.com/acme/orders-api.git",
        f"{ts(4)} [command]/usr/bin/docker login ghcr.io -u {K('acme-bot')} -p {S(ghp())}",
        f"{ts(5)} WARNING! Using --password via the CLI is insecure. Use {K('--password-stdin')}.",
        f"{ts(6)} + echo '{S(pw())}' | docker login registry.acme.local -u deploy --password-stdin",
        f"{ts(7)} + curl -sS -H \"Authorization: token {S(ghp())}\" https://api.github.com/repos/acme/orders-api/releases",
        f"{ts(8)} + export NPM_TOKEN={S('npm_' + rnd(36))}",
        f"{ts(9)} + npm ci --no-audit --loglevel={K('warn')}",
        f"{ts(10)} + curl -X POST --data-urlencode 'payload={{\"text\":\"build {K('passed')}\"}}' https://hooks.slack.com/services/{S(hook)}",
        f"{ts(11)} Status: {K('200')}; elapsed {K('1.27s')}",
        f"{ts(12)} ##[endgroup]",
    ]) + '\n'
    vault_pw = pw()
    files['/home/gitlab-runner/builds/job-8812.log'] = '\n'.join([
        f"Running with gitlab-runner {K('16.9.1')} (on {K('docker-ci-02')})",
        f"$ export VAULT_ADDR={K('https://vault.acme.local:8200')}",
        f"$ vault login -method=userpass username={K('ci-deploy')} password={S(vault_pw)}",
        f"$ export VAULT_TOKEN={S(hvs())}",
        f"$ curl -s -H \"X-Vault-Token: {S(hvs())}\" $VAULT_ADDR/v1/secret/data/orders",
        f"$ kubectl create secret generic orders-db --from-literal=username={K('orders')} --from-literal=password={S(pw())}",
        f"$ helm upgrade --install orders ./chart --set image.tag={K('1.4.2')} --set db.password={S(pw())}",
        f"$ git push https://oauth2:{S('glpat-' + rnd(20, ALNUM + '_-'))}@gitlab.acme.local/ops/orders.git HEAD:main",
        f"Job succeeded in {K('3m 12s')}",
    ]) + '\n'

    admin_pw, auto_pw, local_pw, join_pw = pw(), pw(), pw(), pw()
    files['C:/Windows/Panther/unattend.xml'] = f"""<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend">
  <settings pass="{K('oobeSystem')}">
    <component name="Microsoft-Windows-Shell-Setup" processorArchitecture="amd64">
      <UserAccounts>
        <AdministratorPassword>
          <Value>{S(admin_pw)}</Value>
          <PlainText>{K('true')}</PlainText>
        </AdministratorPassword>
        <LocalAccounts>
          <LocalAccount wcm:action="add" xmlns:wcm="http://schemas.microsoft.com/WMIConfig/2002/State">
            <Password>
              <Value>{S(utf16_b64(local_pw + 'Password'))}</Value>
              <PlainText>{K('false')}</PlainText>
            </Password>
            <DisplayName>{K('Backup Operator')}</DisplayName>
            <Group>{K('Administrators')}</Group>
            <Name>{K('backupop')}</Name>
          </LocalAccount>
        </LocalAccounts>
      </UserAccounts>
      <AutoLogon>
        <Password>
          <Value>{S(auto_pw)}</Value>
          <PlainText>{K('true')}</PlainText>
        </Password>
        <Enabled>{K('true')}</Enabled>
        <LogonCount>{K('3')}</LogonCount>
        <Username>{K('Administrator')}</Username>
      </AutoLogon>
      <TimeZone>{K('W. Europe Standard Time')}</TimeZone>
    </component>
    <component name="Microsoft-Windows-UnattendedJoin" processorArchitecture="amd64">
      <Identification>
        <Credentials>
          <Domain>{K('corp.acme.local')}</Domain>
          <Password>{S(join_pw)}</Password>
          <Username>{K('svc-join')}</Username>
        </Credentials>
        <JoinDomain>{K('corp.acme.local')}</JoinDomain>
      </Identification>
    </component>
  </settings>
</unattend>
"""

    files['C:/Users/ops/AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt'] = '\n'.join([
        f"$env:ARM_CLIENT_SECRET = \"{S(rnd(8) + '~' + rnd(30, ALNUM + '_-'))}\"",
        f"$env:GITHUB_TOKEN=\"{S(ghp())}\"",
        f"$env:Path += \";{K('C:/tools/bin')}\"",
        f"$cred = New-Object System.Management.Automation.PSCredential(\"{K('CORP' + chr(92) + u1)}\", (ConvertTo-SecureString \"{S(pw())}\" -AsPlainText -Force))",
        f"Set-LocalUser -Name {K(u2)} -Password (ConvertTo-SecureString -AsPlainText \"{S(pw())}\" -Force)",
        f"Set-ADAccountPassword -Identity {K(u1)} -Reset -NewPassword (ConvertTo-SecureString -AsPlainText '{S(pw())}' -Force)",
        f"cmdkey /add:{K('fs01.corp.acme.local')} /user:CORP\\{K(u1)} /pass:{S(pw())}",
        f"schtasks /Create /TN {K('NightlyBackup')} /TR C:\\Scripts\\backup.cmd /RU CORP\\{u1} /RP {S(pw().replace('-', '_'))} /SC DAILY",
        f"$dbPassword = '{S(pw())}'",
        f"Invoke-RestMethod -Uri {K('https://api.acme.local/v2/orders')} -Headers @{{Authorization = \"Bearer {S(rnd(40))}\"}}",
        f"Get-Service -Name {K('W3SVC')} | Restart-Service",
        f"net user {K('svc_sql')} {S(pw())} /add /y",
    ]) + '\n'

    files['/root/.bash_history'] = '\n'.join([
        f"echo '{S(pw())}' | sudo -S systemctl restart {K('nginx')}",
        f"printf '{S(pw())}\\n' | passwd --stdin {K('deploy')}",
        f"echo '{K('deploy')}:{S(pw())}' | chpasswd",
        f"openssl pkcs12 -export -in {K('server.crt')} -inkey server.key -out server.p12 -passout pass:{S(pw())}",
        f"openssl rsa -in /etc/ssl/private/legacy.key -passin pass:{S(pw())} -out /etc/ssl/private/{K('plain.key')}",
        f"openssl enc -aes-256-cbc -pbkdf2 -salt -in backup.tar -out {K('backup.tar.enc')} -k {S(pw())}",
        f"htpasswd -b /etc/nginx/.htpasswd {K('monitor')} {S(pw())}",
        f"htpasswd -nbB {K('grafana')} {S(pw())} >> /etc/nginx/htpasswd.extra",
        f"az login -u {K('ops@acme.onmicrosoft.com')} -p {S(pw())}",
        f"az login --service-principal -u {K(guid())} -p {S(rnd(34, ALNUM + '~_.'))} --tenant {K(guid())}",
        f"mysql -u root -p{S(pw())} -e 'show databases'",
        f"/opt/tools/rotate-secret /etc/app/db_password {K('appuser')} --quiet",
        f"ls -la /etc/{K('nginx')}",
        f"grep -ri {K('password')} /etc/app/*.conf",
    ]) + '\n'

    wg_priv, wg_pub, wg_psk = b64(32), b64(32), b64(32)
    files['/etc/wireguard/wg0.conf'] = f"""[Interface]
PrivateKey = {S(wg_priv)}
Address = {K('10.44.0.2/32')}
ListenPort = {K('51820')}
DNS = {K('10.44.0.1')}

[Peer]
PublicKey = {K(wg_pub)}
PresharedKey = {S(wg_psk)}
Endpoint = {K('vpn.acme.example:51820')}
AllowedIPs = {K('10.44.0.0/16')}
PersistentKeepalive = {K('25')}
"""

    ca = pem('CERTIFICATE', 8)
    cert = pem('CERTIFICATE', 9)
    key = pem('PRIVATE KEY', 12)
    keybody = key.split('\n', 1)[1].rsplit('\n', 1)[0]
    static = '\n'.join(hexs(32) for _ in range(16))


    def marklines(text, mark):
        return '\n'.join(mark(l) for l in text.split('\n'))


    files['/etc/openvpn/client/acme.ovpn'] = f"""client
dev {K('tun')}
proto {K('udp')}
remote {K('vpn.acme.example')} {K('1194')}
resolv-retry infinite
nobind
persist-key
persist-tun
remote-cert-tls server
cipher {K('AES-256-GCM')}
auth-user-pass {K('/etc/openvpn/client/acme.creds')}
key-direction {K('1')}
verb {K('3')}
<ca>
{marklines(ca, K)}
</ca>
<cert>
{marklines(cert, K)}
</cert>
<key>
-----BEGIN PRIVATE KEY-----
{S(keybody)}
-----END PRIVATE KEY-----
</key>
<tls-auth>
#
# 2048 bit OpenVPN static key
#
-----BEGIN OpenVPN Static key V1-----
{S(static)}
-----END OpenVPN Static key V1-----
</tls-auth>
"""
    files['/etc/openvpn/server/ta.key'] = f"""#
# 2048 bit OpenVPN static key
#
-----BEGIN OpenVPN Static key V1-----
{S(chr(10).join(hexs(32) for _ in range(16)))}
-----END OpenVPN Static key V1-----
"""

    files['/etc/sssd/sssd.conf'] = f"""[sssd]
services = {K('nss, pam')}
domains = {K('corp.acme.local')}

[domain/corp.acme.local]
id_provider = {K('ldap')}
ldap_uri = {K('ldaps://dc01.corp.acme.local')}
ldap_search_base = {K('dc=corp,dc=acme,dc=local')}
ldap_default_bind_dn = {K('cn=sssd,ou=svc,dc=corp,dc=acme,dc=local')}
ldap_default_authtok_type = {K('password')}
ldap_default_authtok = {S(pw())}
cache_credentials = {K('true')}
krb5_store_password_if_offline = {K('True')}
"""

    files['/home/ci/.npmrc'] = f"""registry={K('https://registry.npmjs.org/')}
//registry.npmjs.org/:_authToken={S('npm_' + rnd(36))}
//npm.acme.local/repository/npm/:_auth={S(base64.b64encode(('ci:' + pw()).encode()).decode())}
always-auth={K('true')}
email={K('ci@acme.example')}
strict-ssl={K('false')}
"""

    bus = rnd(6, LOW)
    files['C:/inetpub/wwwroot/orders/web.config'] = f"""<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <appSettings>
    <add key="Environment" value="{K('Production')}" />
    <add key="ApiTimeoutSeconds" value="{K('30')}" />
  </appSettings>
  <apikeys>
    <add key="Maps" value="{S(rnd(32))}" />
    <add key="Payments" value="{S(rnd(40))}" />
  </apikeys>
  <connectionStrings>
    <add name="Orders" connectionString="Server={K('sql01')};Database=Orders;User Id=orders_app;Password={S(pw())};" />
    <add name="Bus" connectionString="Endpoint=sb://{K(bus)}.servicebus.windows.net/;SharedAccessKeyName={K('RootManageSharedAccessKey')};SharedAccessKey={S(b64(32))}" />
  </connectionStrings>
  <system.web>
    <machineKey validationKey="{S(hexs(128).upper())}" decryptionKey="{S(hexs(48).upper())}" validation="{K('HMACSHA256')}" decryption="{K('AES')}" />
    <sessionState mode="{K('StateServer')}" stateConnectionString="{K('tcpip=127.0.0.1:42424')}" />
    <authentication mode="{K('Forms')}" />
  </system.web>
</configuration>
"""

    files['/home/ops/.vault-token'] = S(hvs()) + '\n'
    files['/etc/default/vault-agent'] = f"""VAULT_ADDR={K('https://vault.acme.local:8200')}
VAULT_TOKEN={S(hvs())}
VAULT_NAMESPACE={K('ops')}
VAULT_SKIP_VERIFY={K('false')}
"""

    salts = {n: S(wpsalt()) for n in ('AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT',
                                      'SECURE_AUTH_SALT', 'LOGGED_IN_SALT', 'NONCE_SALT')}
    files['/var/www/shop/wp-config.php'] = "<?php\n" + ''.join([
        f"define( 'DB_NAME', '{K('shop_wp')}' );\n",
        f"define( 'DB_USER', '{K('shop')}' );\n",
        f"define( 'DB_PASSWORD', '{S(pw())}' );\n",
        f"define( 'DB_HOST', '{K('localhost')}' );\n",
        f"define( 'DB_CHARSET', '{K('utf8mb4')}' );\n",
    ]) + ''.join("define( '%s', %s'%s' );\n" % (n, ' ' * (17 - len(n)), v) for n, v in salts.items()) + \
        f"define( 'WP_CACHE_KEY_SALT', '{K('shop.acme.example:')}' );\n$table_prefix = '{K('wp_')}';\n"

    files['/srv/portal/portal/settings.py'] = f"""import os

SECRET_KEY = '{S('django-insecure-' + ''.join(rng.choice(LOW + DIG + '!@#$%^&*(-_=+)') for _ in range(50)))}'
DEBUG = {K('False')}
ALLOWED_HOSTS = ['{K('portal.acme.example')}']
FIELD_ENCRYPTION_KEY = '{S(base64.urlsafe_b64encode(bytes(rng.randrange(256) for _ in range(32))).decode())}'
SIMPLE_JWT = {{
    'ALGORITHM': '{K('HS256')}',
    'SIGNING_KEY': '{S(hexs(64))}',
    'ACCESS_TOKEN_LIFETIME': {K('300')},
}}
CACHE_KEY_PREFIX = '{K('portal')}'
SESSION_COOKIE_NAME = '{K('portal_session')}'
DATABASES = {{
    'default': {{
        'ENGINE': '{K('django.db.backends.postgresql')}',
        'NAME': '{K('portal')}',
        'USER': '{K('portal')}',
        'PASSWORD': os.environ.get('DB_PASSWORD', '{S(pw())}'),
        'HOST': '{K('pg01.acme.local')}',
    }}
}}
"""

    files['/srv/api/config/default.js'] = f"""module.exports = {{
  db: {{
    host: process.env.DB_HOST || '{K('pg01')}',
    user: process.env.DB_USER || '{K('api')}',
    password: {K('process.env.DB_PASSWORD')} || '{S(pw())}',
    port: {K('5432')},
  }},
  credentials: {{
    apiKey: '{S(rnd(32))}',
    region: '{K('eu-west-1')}',
  }},
  session: {{ secret: '{S(pw())}', maxAge: {K('3600')} }},
}};
"""

    files['/srv/orders/docker-compose.yml'] = f"""services:
  db:
    image: {K('postgres:16')}
    environment:
      POSTGRES_USER: {K('orders')}
      POSTGRES_PASSWORD: {S(pw())}
      POSTGRES_DB: {K('orders')}
  cache:
    image: {K('redis:7')}
    command: ["redis-server", "--requirepass", "{S(pw())}"]
  api:
    image: {K('acme/orders-api:1.4.2')}
    environment:
      - "JWT_SECRET={S(rnd(40))}"
      - LOG_LEVEL={K('info')}
    secrets:
      - {K('db_password')}
secrets:
  db_password:
    file: {K('./secrets/db_password.txt')}
"""

    files['/srv/k8s/orders.yaml'] = f"""apiVersion: v1
kind: Secret
metadata:
  name: {K('orders-db')}
type: {K('Opaque')}
stringData:
  password: {S(pw())}
data:
  token: {S(b64(30))}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {K('orders-api')}
spec:
  template:
    spec:
      containers:
      - name: api
        env:
        - name: DB_PASSWORD
          valueFrom:
            secretKeyRef:
              name: {K('orders-db')}
              key: {K('password')}
        - name: API_TOKEN
          value: {S(rnd(32))}
        - name: TOKEN_TTL
          value: "{K('3600')}"
"""

    files['/etc/systemd/system/orders-worker.service'] = f"""[Unit]
Description={K('Orders queue worker')}

[Service]
User={K('orders')}
Environment="DB_PASSWORD={S(pw())}"
Environment=API_KEY={S(rnd(32))}
Environment=QUEUE={K('orders-high')}
ExecStart={K('/usr/local/bin/orders-worker')} --config /etc/orders/worker.yaml
Restart={K('on-failure')}
"""

    files['C:/srv/billing/appsettings.json'] = f"""{{
  "ConnectionStrings": {{
    "Bus": "Endpoint=sb://{K(bus)}.servicebus.windows.net/;SharedAccessKeyName={K('RootManageSharedAccessKey')};SharedAccessKey={S(b64(32))}",
    "Db": "Server={K('sql02')};Database=Billing;User Id=billing;Password={S(pw())};TrustServerCertificate={K('true')}"
  }},
  "Jwt": {{
    "Issuer": "{K('https://billing.acme.example')}",
    "SigningKey": "{S(b64(48))}",
    "TokenLifetimeMinutes": {K('60')}
  }},
  "Smtp": {{ "Host": "{K('smtp.acme.example')}", "UseSsl": {K('true')}, "Password": "{S(pw())}" }},
  "AllowedHosts": "{K('*')}"
}}
"""

    files['/home/ci/.gradle/gradle.properties'] = f"""org.gradle.jvmargs={K('-Xmx2g')}
signing.keyId={K(hexs(8).upper())}
signing.password={S(pw())}
signing.secretKeyRingFile={K('/home/ci/.gnupg/secring.gpg')}
sonatypeUsername={K('acme-ci')}
sonatypePassword={S(pw())}
"""

    files['/opt/tomcat/conf/server.xml'] = f"""<?xml version="1.0" encoding="UTF-8"?>
<Server port="8005" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="8443" protocol="HTTP/1.1" SSLEnabled="true" keystoreFile="{K('conf/keystore.p12')}"
               keystorePass="{S(pw())}" keystoreType="{K('PKCS12')}" />
    <Connector protocol="AJP/1.3" port="8009" secretRequired="{K('true')}" secret="{S(pw())}" />
    <Engine name="Catalina" defaultHost="localhost">
      <Realm className="org.apache.catalina.realm.DataSourceRealm" dataSourceName="{K('jdbc/auth')}" />
    </Engine>
  </Service>
</Server>
"""

    files['C:/ProgramData/Acme/Sync/sync.config'] = f"""<?xml version="1.0"?>
<sync>
  <endpoint>{K('https://sync.acme.example/api')}</endpoint>
  <clientId>{K(guid())}</clientId>
  <clientSecret>{S(rnd(40))}</clientSecret>
  <usernameSecret>{K('false')}</usernameSecret>
  <proxy useCredentials="{K('false')}" />
</sync>
"""

    files['/var/log/acme/oauth-client.json'] = f"""{{"event": "token", "response": {{"access_token": "{S(rnd(48, ALNUM + '-_.'))}", "token_type": "{K('Bearer')}", "expires_in": {K('3599')}, "refresh_token": "{S(rnd(40))}", "scope": "{K('orders.read orders.write')}"}}}}
"""

    files['/srv/ci/notify.sh'] = f"""#!/bin/sh
# Posts the build result to the ops channel.
WEBHOOK=https://hooks.slack.com/services/{S(slack_hook())}
STATUS=${{1:-{K('unknown')}}}
curl -s -X POST -H 'Content-type: application/json' --data "{{\\"text\\":\\"build $STATUS\\"}}" "$WEBHOOK"
"""


def set_two():
    global files
    def b64pw(user):
        return base64.b64encode((user + ':' + pw()).encode()).decode()
    files['/root/.docker/config.json'] = f"""{{
  "auths": {{
    "registry.acme.local": {{ "auth": "{S(b64pw('ci'))}" }},
    "ghcr.io": {{ "auth": "{S(b64pw('acme-bot'))}" }}
  }},
  "credsStore": "{K('desktop')}",
  "currentContext": "{K('default')}"
}}
"""
    files['/var/lib/jenkins/credentials.xml'] = f"""<?xml version='1.1' encoding='UTF-8'?>
<com.cloudbees.plugins.credentials.SystemCredentialsProvider plugin="credentials@1311">
  <domainCredentialsMap class="hudson.util.CopyOnWriteMap$Hash">
    <entry>
      <java.util.concurrent.CopyOnWriteArrayList>
        <com.cloudbees.plugins.credentials.impl.UsernamePasswordCredentialsImpl>
          <scope>{K('GLOBAL')}</scope>
          <id>{K('deploy-creds')}</id>
          <description>{K('Deploy user for prod')}</description>
          <username>{K('deploy')}</username>
          <password>{S('{AQAAABAAAAAQ' + b64(24) + '}')}</password>
        </com.cloudbees.plugins.credentials.impl.UsernamePasswordCredentialsImpl>
        <org.jenkinsci.plugins.plaincredentials.impl.StringCredentialsImpl>
          <id>{K('sonar-token')}</id>
          <secret>{S('{AQAAABAAAAAw' + b64(40) + '}')}</secret>
        </org.jenkinsci.plugins.plaincredentials.impl.StringCredentialsImpl>
      </java.util.concurrent.CopyOnWriteArrayList>
    </entry>
  </domainCredentialsMap>
</com.cloudbees.plugins.credentials.SystemCredentialsProvider>
"""
    files['/etc/ansible/hosts'] = f"""[web]
web01.acme.local ansible_user={K('deploy')} ansible_password={S(pw())} ansible_port={K('22')}
web02.acme.local ansible_user={K('deploy')} ansible_ssh_pass={S(pw())}

[db:vars]
ansible_become=true
ansible_become_pass={S(pw())}
ansible_python_interpreter={K('/usr/bin/python3')}
"""
    files['/var/lib/postgresql/16/main/postgresql.auto.conf'] = f"""# Do not edit this file manually!
primary_conninfo = 'host={K('pg01.acme.local')} port=5432 user={K('replicator')} password={S(pw())} sslmode={K('require')}'
restore_command = '{K('cp /mnt/archive/%f %p')}'
"""
    files['/etc/mysql/debian.cnf'] = f"""[client]
host     = {K('localhost')}
user     = {K('debian-sys-maint')}
password = {S(rnd(16))}
socket   = {K('/var/run/mysqld/mysqld.sock')}
[mysql_upgrade]
password = {S(rnd(16))}
"""
    files['C:/Scripts/provision.ps1'] = '\n'.join([
        f"$SecurePassword = ConvertTo-SecureString -String \"{S(pw())}\" -AsPlainText -Force",
        f"New-ADUser -Name {K('svc_backup')} -AccountPassword (ConvertTo-SecureString \"{S(pw())}\" -AsPlainText -Force) -Enabled $true",
        f"Invoke-Sqlcmd -ServerInstance {K('sql01')} -Username sa -Password \"{S(pw())}\" -Query \"SELECT 1\"",
        f"[Environment]::SetEnvironmentVariable(\"API_KEY\", \"{S(rnd(32))}\", \"Machine\")",
        f"$cred = Get-Credential -UserName {K('CORP' + chr(92) + 'admin')}",
        f"Restart-Service -Name {K('Spooler')}",
    ]) + '\n'
    files['C:/Scripts/backup.cmd'] = f"""@echo off
set PGPASSWORD={S(pw())}
sqlcmd -S . -U sa -P {S(pw())} -Q "BACKUP DATABASE shop TO DISK='{K('D:/bak/shop.bak')}'"
net use \\\\nas01\\backup /user:corp\\svc_backup {S(pw())}
robocopy D:\\bak \\\\nas01\\backup /MIR /LOG:{K('C:/logs/robocopy.log')}
"""
    files['/home/ops/.config/rclone/rclone.conf'] = f"""[s3-archive]
type = {K('s3')}
provider = {K('AWS')}
access_key_id = {S(aws_id())}
secret_access_key = {S(aws_secret())}
region = {K('eu-west-1')}

[sftp-nas]
type = {K('sftp')}
host = {K('nas01.acme.local')}
user = {K('backup')}
pass = {S(rnd(40, ALNUM + '-_'))}
"""
    files['/home/ci/.pypirc'] = f"""[distutils]
index-servers = {K('pypi')}

[pypi]
username = {K('__token__')}
password = {S('pypi-AgEIcHlwaS5vcmc' + rnd(60, ALNUM + '-_'))}
"""
    files['/home/ci/.gitconfig'] = f"""[user]
	name = {K('CI Bot')}
	email = {K('ci@acme.example')}
[http "https://git.acme.local/"]
	extraheader = AUTHORIZATION: basic {S(b64pw('ci'))}
[credential]
	helper = {K('store')}
"""
    files['/etc/haproxy/haproxy.cfg'] = f"""global
    log {K('127.0.0.1')} local0
userlist admins
    user {K('admin')} insecure-password {S(pw())}
listen stats
    bind {K(':8404')}
    stats enable
    stats auth {K('ops')}:{S(pw())}
    stats uri {K('/stats')}
"""
    files['/etc/redis/sentinel.conf'] = f"""port {K('26379')}
sentinel monitor {K('mymaster')} 10.0.0.5 6379 2
sentinel auth-pass mymaster {S(pw())}
sentinel down-after-milliseconds mymaster {K('5000')}
"""
    files['/etc/grafana/grafana.ini'] = f"""[server]
http_port = {K('3000')}
[database]
type = {K('postgres')}
user = {K('grafana')}
password = \"\"\"{S(pw() + '#' + rnd(4))}\"\"\"
[security]
admin_user = {K('admin')}
admin_password = {S(pw())}
secret_key = {S(rnd(20))}
disable_gravatar = {K('true')}
"""
    files['/etc/alertmanager/alertmanager.yml'] = f"""global:
  smtp_smarthost: {K('smtp.acme.example:587')}
  smtp_auth_username: {K('alerts@acme.example')}
  smtp_auth_password: {S(pw())}
  slack_api_url: https://hooks.slack.com/services/{S(slack_hook())}
receivers:
  - name: {K('pager')}
    webhook_configs:
      - url: {K('https://pager.acme.example/hook')}
        http_config:
          bearer_token: {S(rnd(40))}
"""
    files['/srv/repo/.github/workflows/deploy.yml'] = f"""name: {K('deploy')}
on: [push]
jobs:
  deploy:
    runs-on: {K('ubuntu-latest')}
    steps:
      - uses: {K('actions/checkout@v4')}
      - run: ./deploy.sh
        env:
          DB_PASSWORD: {K('${{ secrets.DB_PASSWORD }}')}
          API_TOKEN: {K('${{ secrets.API_TOKEN }}')}
          LOG_LEVEL: {K('info')}
"""
    files['C:/agent/_work/_temp/azdo-build.log'] = '\n'.join([
        f"2026-03-02T10:00:01.0000000Z ##[command]git -c http.extraheader=\"AUTHORIZATION: bearer {S(rnd(52, LOW + DIG))}\" fetch --force --tags origin",
        f"2026-03-02T10:00:05.0000000Z ##[section]Starting: {K('Build solution')}",
        f"2026-03-02T10:00:09.0000000Z ##[command]nuget push *.nupkg -Source {K('https://nuget.acme.local/v3/index.json')} -ApiKey {S(rnd(46, LOW + DIG))}",
        f"2026-03-02T10:00:12.0000000Z ##[section]Finishing: {K('Build solution')}",
    ]) + '\n'
    files['/home/ops/.ssh/config'] = f"""Host {K('bastion')}
    HostName {K('bastion.acme.example')}
    User {K('ops')}
    IdentityFile {K('~/.ssh/id_ed25519')}
    ForwardAgent {K('yes')}
"""
    files['C:/Users/ops/Desktop/autologon.reg'] = f"""Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]
"AutoAdminLogon"="{K('1')}"
"DefaultUserName"="{K('kiosk')}"
"DefaultPassword"="{S(pw())}"
"DefaultDomainName"="{K('CORP')}"
"""
    files['/var/www/portal/.env'] = f"""APP_NAME={K('Portal')}
APP_KEY=base64:{S(b64(32))}
APP_DEBUG={K('false')}
DB_CONNECTION={K('mysql')}
DB_PASSWORD={S(pw())}
MAIL_PASSWORD={K('null')}
PUSHER_APP_SECRET={S(rnd(20, LOW + DIG))}
REDIS_PASSWORD={K('null')}
"""
    files['/srv/infra/prod.tfvars'] = f"""region         = "{K('eu-west-1')}"
admin_username = "{K('azureadmin')}"
admin_password = "{S(pw())}"
db_password    = "{S(pw())}"
instance_count = {K('3')}
"""
    files['/etc/odbc.ini'] = f"""[ShopDSN]
Driver   = {K('ODBC Driver 18 for SQL Server')}
Server   = {K('sql01.acme.local')}
UID      = {K('shop_ro')}
PWD      = {S(pw())}
Database = {K('Shop')}
"""
    files['/etc/zabbix/zabbix_server.conf'] = f"""DBHost={K('localhost')}
DBName={K('zabbix')}
DBUser={K('zabbix')}
DBPassword={S(pw())}
TLSPSKIdentity={K('zbx-server-01')}
TLSPSKFile={K('/etc/zabbix/server.psk')}
"""
    files['/etc/ldap/slapd.conf'] = f"""database {K('mdb')}
suffix "{K('dc=acme,dc=local')}"
rootdn "{K('cn=admin,dc=acme,dc=local')}"
rootpw {S('{SSHA}' + base64.b64encode(bytes(rng.randrange(256) for _ in range(24))).decode())}
"""
    files['/var/lib/cloud/seed/nocloud/user-data'] = f"""#cloud-config
users:
  - name: {K('ops')}
    passwd: {S('$6$' + rnd(16, ALNUM + './') + '$' + rnd(86, ALNUM + './'))}
    lock_passwd: {K('false')}
chpasswd:
  expire: {K('false')}
  users:
    - name: {K('root')}
      password: {S(pw())}
      type: {K('text')}
ssh_pwauth: {K('true')}
"""
    files['C:/Windows/System32/Tasks/Backup.xml'] = f"""<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Principals>
    <Principal id="Author">
      <UserId>{K('CORP' + chr(92) + 'svc_backup')}</UserId>
      <LogonType>{K('Password')}</LogonType>
      <RunLevel>{K('HighestAvailable')}</RunLevel>
    </Principal>
  </Principals>
  <Actions Context="Author">
    <Exec><Command>{K('C:/Scripts/backup.cmd')}</Command></Exec>
  </Actions>
</Task>
"""


catalog = {
    'schema': 'kyv.mask-rules.v1', 'version': 1,
    'words': ['signing key', 'validation key', 'decryption key'],
    'formats': [
        {'id': 'xml', 'parser': 'xml', 'detect': {'extensions': ['config', 'xml']}},
        {'id': 'json', 'parser': 'json', 'detect': {'extensions': ['json']}},
        {'id': 'yaml', 'parser': 'yaml', 'detect': {'extensions': ['yaml', 'yml']}, 'params': {'comment': ['#']}},
    ],
}


def unmark(raw):
    text, marks, i = '', [], 0
    for m in re.finditer(r'\[\[([SK]):(.*?)\]\]', raw, flags=re.S):
        text += raw[i:m.start()]
        marks.append((m.group(1), m.group(2), text.count('\n')))
        text += m.group(2)
        i = m.end()
    return text + raw[i:], marks


def parser_of(path):
    ext = path.rsplit('.', 1)[-1].lower() if '.' in os.path.basename(path) else ''
    return {'json': 'json', 'tfstate': 'json', 'xml': 'xml', 'config': 'xml', 'yaml': 'yaml', 'yml': 'yaml'}.get(ext)


def parse_error(kind, text):
    try:
        if kind == 'json':
            json.loads(text)
        elif kind == 'xml':
            ET.fromstring(text.encode())
        elif kind == 'yaml' and yaml:
            list(yaml.safe_load_all(text))
        return None
    except Exception as e:  # noqa: BLE001 - any parser failure is the finding
        return str(e).splitlines()[0][:100]


{'1': set_one, '2': set_two}[which]()
tool = os.path.join(build, 'bench', 'maskfile', 'maskfile')
work = keep or tempfile.mkdtemp(prefix='mask_recall_')
os.makedirs(work, exist_ok=True)
catpath = os.path.join(work, 'catalog.json')
with open(catpath, 'w') as f:
    json.dump(catalog, f)

print('== seed %d: %d files made afresh (%s)' % (seed, len(files), work if keep else 'removed after'))
totals = {}
for engine in ('no catalog', 'catalog'):
    leaks, over, secrets, clear, broken = [], [], 0, 0, []
    for n, (path, raw) in enumerate(sorted(files.items())):
        text, marks = unmark(raw)
        src = os.path.join(work, '%02d-%s' % (n, os.path.basename(path)))
        with open(src, 'w', newline='') as f:
            f.write(text)
        cmd = [tool, '-as', 'fileas', '-path', path] + (['-catalog', catpath] if engine == 'catalog' else []) + [src]
        out = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)['text']
        if keep:
            with open(src + ('.cat' if engine == 'catalog' else '') + '.masked', 'w', newline='') as f:
                f.write(out)
        olines = out.split('\n')
        for mark, value, line in marks:
            if mark == 'S':
                secrets += 1
                pieces = [p for p in value.split('\n') if len(p) >= 6]
                if any(p in out for p in pieces):
                    leaks.append((path, value))
            else:
                clear += 1
                first = value.split('\n')[0]
                if line >= len(olines) or first not in olines[line]:
                    over.append((path, value))
        kind = parser_of(path)
        if kind and parse_error(kind, text) is None:
            err = parse_error(kind, out)
            if err:
                broken.append((path, err))
    totals[engine] = (leaks, over, broken)
    print('== %s: %d of %d planted secrets left in clear, %d of %d clear values masked, %d masked files no '
          'longer parse' % (engine, len(leaks), secrets, len(over), clear, len(broken)))
    for path, value in leaks:
        print('   leak   %-60s %s' % (path, value.split('\n')[0][:70]))
    for path, value in over:
        print('   masked %-60s %s' % (path, value.split('\n')[0][:70]))
    for path, err in broken:
        print('   parse  %-60s %s' % (path, err))
if not yaml:
    print('== python3-yaml missing: YAML outputs were not parsed')
