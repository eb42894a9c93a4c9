# Writes the leak corpora into the mask testdata folder (the argument, else the one beside this
# tool): leak/blobs.txt, leak/logs.txt and leak/cmdlines.txt for the free-text entry points, and
# the generated whole files of leakfiles/. Planted secrets are [[S:value]], secrets that only a
# catalog reveals [[C:value]], near misses that must stay in clear [[K:value]]. Fixed seeds; the
# later classes draw from a second generator so that the earlier values stay as they were.
import os, random, base64, string, sys
random.seed(7)
rng2 = random.Random(19)
def rnd2(n, alpha=string.ascii_letters+string.digits):
    return ''.join(rng2.choice(alpha) for _ in range(n))
def pw2():
    return 'Wq' + rnd2(8) + '7y'
def b64enc(s):
    return base64.b64encode(s.encode()).decode()
def rnd(n, alpha=string.ascii_letters+string.digits):
    return ''.join(random.choice(alpha) for _ in range(n))
def pw():  # distinctive password-like value with a digit and lower case
    return 'Zq' + rnd(8) + '9x'
S=lambda v: '[[S:%s]]' % v
K=lambda v: '[[K:%s]]' % v
C=lambda v: '[[C:%s]]' % v
b64=string.ascii_letters+string.digits+'+/'

pem_body = '\n'.join(rnd(64, b64) for _ in range(4))
blobs = []
blobs.append(f"""# database settings
db_host = {K('db01.internal')}
db_port = {K('5432')}
db_password = {S(pw())}
DB_USERNAME={K('appuser')}
export API_TOKEN={S(pw())}
spring.datasource.password: "{S(pw())}"
spring.datasource.url: {K('jdbc:postgresql://db01:5432/app')}
password_file={K('/etc/app/pw.txt')}
log_level = {K('debug')}
max_connections = {K('200')}""")
blobs.append(f"""server:
  name: {K('web-frontend')}
  private_key: |
    {S(rnd(40, b64))}
    {S(rnd(40, b64))}
  port: {K('8443')}
client_secret: '{S(pw())}'
timeout: {K('30s')}""")
blobs.append(f"""requirepass_note = see vault
masterauth {S('replica-' + pw2())}
db_password {S(pw())}
bind {K('127.0.0.1')}""")
blobs.append(f"""location /api/ {{
    proxy_pass http://svc:{S(pw())}@backend:8080/;
    proxy_set_header Authorization "Bearer {S(rnd(32))}";
    proxy_set_header Host {K('$host')};
}}""")
blobs.append(f"""<connectionStrings>
  <add name="Main" connectionString="Server=sql01;Database={K('Orders')};User Id=svc_orders;Password={S(pw())};" />
  <add name="Blob" connectionString="DefaultEndpointsProtocol=https;AccountName={K('storeacct')};AccountKey={S(rnd(86, b64)+'==')};EndpointSuffix=core.windows.net" />
</connectionStrings>""")
blobs.append(f"""-----BEGIN RSA PRIVATE KEY-----
{S(pem_body)}
-----END RSA PRIVATE KEY-----""")
blobs.append(f"""-----BEGIN OPENSSH PRIVATE KEY-----
{S(rnd(70, b64))}
-----END OPENSSH PRIVATE KEY-----""")
blobs.append(f"""PuTTY-User-Key-File-2: ssh-rsa
Encryption: {K('none')}
Comment: {K('imported-openssh-key')}
Public-Lines: 1
{K('AAAAB3NzaC1yc2EAAAABJQAAAQEAkeypublicpart')}
Private-Lines: 2
{S(rnd(64, b64))}
{S(rnd(20, b64))}
Private-MAC: {S(rnd(40, '0123456789abcdef'))}""")
aws_id = 'AKIA' + rnd(16, string.ascii_uppercase+string.digits)
aws_secret = rnd(17)+'/'+rnd(10)+'+'+rnd(9)+'a1'
blobs.append(f"""[default]
aws_access_key_id = {S(aws_id)}
aws_secret_access_key = {S(aws_secret)}
region = {K('eu-west-1')}""")
blobs.append(f"""GITHUB_TOKEN={S('ghp_'+rnd(36))}
fine={S('github_pat_'+rnd(82, string.ascii_letters+string.digits+'_'))}
gitlab: {S('glpat-'+rnd(20))}
slack_hook_token {S('xoxb-'+rnd(12, string.digits)+'-'+rnd(24))}
stripe={S('sk_live_'+rnd(28))}
maps={S('AIza'+rnd(35))}
jwt={S('eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ'+rnd(12)+'.'+rnd(43, string.ascii_letters+string.digits+'_-'))}
repo_url={K('https://github.com/example/repo')}
commit={K('0123456789abcdef0123')}""")
blobs.append(f"""<configuration>
 <configProtectedData configProtectionProvider="RsaProtectedConfigurationProvider">
  <EncryptedData Type="http://www.w3.org/2001/04/xmlenc#Element">
   {S('<CipherData><CipherValue>'+rnd(60, b64)+'</CipherValue></CipherData>')}
  </EncryptedData>
 </configProtectedData>
 <appSettings><add key="Theme" value="{K('dark-blue')}" /></appSettings>
</configuration>""")
blobs.append(f"""jasypt.encryptor.algorithm={K('PBEWithMD5AndDES')}
db.password=ENC({S(rnd(32, b64))})
cache.size={K('512m')}""")
blobs.append(f"""root:{S('$6$rounds=5000$saltsalt$'+rnd(86, string.ascii_letters+string.digits+'./'))}:19000:0:99999:7:::
daemon:{K('*')}:19000:0:99999:7:::
admin_hash={S('$2y$12$'+rnd(53, string.ascii_letters+string.digits+'./'))}""")
blobs.append(f"""CREATE USER 'app'@'%' IDENTIFIED WITH mysql_native_password AS '{S('*'+rnd(40,'0123456789ABCDEF'))}';
ALTER ROLE app WITH rolpassword '{S('md5'+rnd(32,'0123456789abcdef'))}';
SELECT {K('count(*)')} FROM users;""")
blobs.append(f"""Client Secret = {S(pw())}
Connection String: Server=x;Password={S(pw())}
Build Number = {K('1042')}""")
blobs.append(f"""card_number_note {K('see billing system')}
payment card: {C('4111 1111 1111 1111')}
order id: {K('4111 1111 1111 1112')}""")
blobs.append(f"""opts="token={S(pw())}" retries={K('3')}""")

logs = []
for i in range(8):
    p = pw()
    logs.append(f"2026-12-19T04:{i:02d}:00Z INFO request GET /v1/items?user={K('u'+str(i))}&token={S(rnd(24))}&page={K(str(i))} 200")
    logs.append(f"2026-12-19T04:{i:02d}:01Z DEBUG headers Authorization: Bearer {S(rnd(30))} host={K('api.local')}")
    logs.append(f"2026-12-19T04:{i:02d}:02Z DEBUG Cookie: {S('sid='+rnd(20)+'; theme=dark')}")
    logs.append(f"2026-12-19T04:{i:02d}:03Z WARN login failed for user={K('bob'+str(i))} password={S(p)} from {K('10.0.0.'+str(i))}")
    logs.append(f"2026-12-19T04:{i:02d}:04Z INFO connecting Server=db{i};User ID=app;Password={S(pw())} timeout={K('30')}")
    logs.append(f"2026-12-19T04:{i:02d}:05Z INFO exec cmd=mysql -u root -p{S(pw())} {K('orders'+str(i))}")
    logs.append(f"2026-12-19T04:{i:02d}:06Z INFO Authorization: Basic {S(base64.b64encode(('svc%d:%s' % (i, pw())).encode()).decode())}")
    logs.append(f"2026-12-19T04:{i:02d}:07Z INFO upstream https://deploy:{S(pw())}@git.local/repo.git fetched {K('ref'+str(i))}")
    logs.append(f"2026-12-19T04:{i:02d}:08Z ERROR pam_unix(sshd:{K('auth')}): authentication failure; logname= uid={K('0')}")
    logs.append(f"2026-12-19T04:{i:02d}:09Z INFO user ran net use Z: \\\\fs{i}\\share {S(pw())} /user:corp\\ops")
    logs.append(f"2026-12-19T04:{i:02d}:10Z INFO blob https://st.blob.core.windows.net/c/f?sv=2022&sig={S(rnd(30, string.ascii_letters+string.digits+'%'))}&se={K('2027-01-01')}")
    logs.append(f"2026-12-19T04:{i:02d}:11Z INFO token refreshed, expires_in={K('3600')} scope={K('read')}")
    logs.append(f"2026-12-19T04:{i:02d}:12Z DEBUG Set-Cookie: {S('session='+rnd(24)+'; Path=/; HttpOnly')}")
logs.append(f"2026-12-19T05:00:00Z INFO password policy updated: min_length={K('12')}")
logs.append(f"2026-12-19T05:00:01Z INFO api_key={S(rnd(32))} client={K('billing')}")
logs.append(f"2026-12-19T05:00:02Z INFO key id {S(aws_id)} used with {S(aws_secret)}")
dig = S('username=ops, realm=x, response=' + rnd(32, '0123456789abcdef'))
logs.append(f"2026-12-19T05:00:03Z INFO Authorization: Digest {dig}")

cmds = []
for i in range(6):
    cmds.append(f"mysql -h {K('db'+str(i))} -u root -p{S(pw())} {K('shop'+str(i))}")
    cmds.append(f"mysqldump --password={S(pw())} --single-transaction {K('erp'+str(i))}")
    cmds.append(f"/usr/bin/redis-cli -h {K('cache'+str(i))} -a {S(pw())} ping")
    cmds.append(f"sshpass -p {S(pw())} ssh {K('admin@host'+str(i))}")
    cmds.append(f"curl -u ops{i}:{S(pw())} --oauth2-bearer {S(rnd(28))} https://{K('api'+str(i)+'.local')}/v1")
    cmds.append(f"\"C:\\Program Files\\MySQL\\bin\\MYSQL.EXE\" -u app --password {S(pw())} {K('inventory')}")
    cmds.append(f"bash -c \"mysql -u root -p{S(pw())} -e 'select 1'\"")
    cmds.append(f"java -Dspring.datasource.password={S(pw())} -Xmx{K('512m')} -jar app.jar --server.port={K('8080')}")
    cmds.append(f"tool --db-password={S(pw())} --verbose {K('yes')} --client-secret {S(pw())}")
    logp = K('C:\\logs\\setup.log')
    cmds.append(f"setup.exe /password:{S(pw())} /quiet /log:{logp}")
    cmds.append(f"net user svc{i} {S(pw())} /add")
    cmds.append(f"net use \\\\fs{i}\\backup {S(pw())} /persistent:no")
    cmds.append(f"psql --password {S('appdb'+str(i))} -h {K('pg'+str(i))}")
    cmds.append(f"node server.js --port {K(str(3000+i))} --workers {K('4')} | tee {K('/var/log/app.log')}")
cmds.append(f"net use Z: \\\\fs\\share {K('*')}")
cmds.append(f"curl -u {K('justuser')} https://{K('h.local')}")
cmds.append(f"mysql -u root -p")
cmds.append(f"grep -r {K('password')} /etc")

# Host text as servers hold it: values past blanks where the syntax says so, unclosed quotes,
# headers in structured logs, conventions of names, calls, nested and attached options.
b64body = string.ascii_letters+string.digits+'+/'
blobs.append(f"""login password="{S(pw2())}""")
blobs.append(f"""Password='{S(rnd2(5)+';'+rnd2(6))}""")
blobs.append("PATH=/usr/bin\0" + f"DB_PASSWORD={S('my secret ' + rnd2(4) + ' words')}\0"
             f"DB_PASSWORD_FILE={K('/run/secrets/db')}\0PageSize={K('50')}\0HOME=/root\0")
blobs.append(f"""@echo off
set DB_PASSWORD={S('two words ' + pw2())}
set PageSize={K('50')}
SET API_TOKEN={S(pw2() + ' tail')}""")
blobs.append(f"""DB_PASS={S(pw2())}
SMTP_PASS={S(pw2())}
REDIS_PASS: {S(pw2())}
password_min_length = {K('12')}
DB_PASSWORD_FILE={K('/run/secrets/db')}
compass_heading={K('north')}
proxy_pass {K('http://backend:8080')}
bypass_cache={K('true')}""")
blobs.append(f"""requirepass {S(pw2())}
masterauth {S(pw2())}
maxmemory {K('2gb')}""")
longname = 'ORG_PLATFORM_TEAM_' + 'REGION_EU_WEST_' * 3 + 'SERVICE_BILLING_CLIENT_SECRET'
blobs.append(f"""{longname}={S(pw2())}
env: {longname}={S(pw2())} replicas={K('3')}""")
blobs.append(f"""{{"auths": {{"registry.local:5000": {{"auth": "{S(b64enc('deploy:' + pw2()))}"}}}}, "auth": "{K('true')}"}}""")
blobs.append(f"""users:
- name: admin
  user:
    client-certificate-data: {K('LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0t')}
    client-key-data: {S(rnd2(120, b64body) + '==')}""")
blobs.append(f"""<?php
define( 'DB_NAME', '{K('wordpress')}' );
define( 'DB_PASSWORD', '{S(pw2())}' );
define( 'FTP_PASS', '{S(rnd2(40) + '#!' + rnd2(8))}' );
define( 'WP_DEBUG', {K('false')} );""")
blobs.append(f"""{{"headers": {{"Authorization": "Bearer {S(rnd2(32))}", "Host": "{K('api.local')}", "Cookie": "{S('session=' + rnd2(24))}"}}}}""")
blobs.append(f"""db:
  password:
    {S(pw2())}
  pool_size: {K('20')}""")
blobs.append(f"""-----BEGIN RSA PRIVATE KEY-----
{S(chr(10).join(rnd2(64, b64body) for _ in range(3)))}""")
blobs.append(f"""mongo_url = mongodb://admin:{S('p@ss@' + pw2())}@db01/app
session.save_path = "tcp://127.0.0.1:6379?auth={S(pw2())}&timeout={K('2.5')}"
Server=db;Database={K('app')};Auth Token={S(pw2())};Timeout={K('30')}""")

for i in range(4):
    logs.append(f"2026-12-19T06:{i:02d}:00Z DEBUG {{\"level\":\"debug\",\"headers\":{{\"Authorization\": \"Bearer {S(rnd2(30))}\",\"Host\":\"{K('api' + str(i) + '.local')}\"}}}}")
    logs.append(f"2026-12-19T06:{i:02d}:01Z DEBUG request headers {{'Authorization': 'Bearer {S(rnd2(28))}', 'Accept': '{K('application/json')}'}}")
    logs.append(f"2026-12-19T06:{i:02d}:02Z DEBUG {{\"Cookie\": \"{S('session=' + rnd2(22))}\", \"Host\": \"{K('web' + str(i))}\"}}")
    logs.append(f"2026-12-19T06:{i:02d}:03Z DEBUG Authorization: Bearer {S(rnd2(12) + '$' + rnd2(14))}")
    logs.append(f"2026-12-19T06:{i:02d}:04Z DEBUG Authorization: Digest username=\"ops\", realm=\"{K('lab')}\", response=\"{S(rnd2(32, '0123456789abcdef'))}\"")
    logs.append(f"2026-12-19T06:{i:02d}:05Z DEBUG SET-COO\u212aIE: {S('session=' + rnd2(24) + '; Path=/')}")
    logs.append(f"2026-12-19T06:{i:02d}:06Z WARN login failed password=\"{S(pw2())}")
    logs.append(f"2026-12-19T06:{i:02d}:07Z INFO connecting mongodb://admin:{S('p@ss@' + pw2())}@db{i}/app")
    logs.append(f"2026-12-19T06:{i:02d}:08Z INFO callback GET /cb?client_secret={S(rnd2(26))}&page_size={K('50')}")
    logs.append(f"2026-12-19T06:{i:02d}:09Z INFO session tcp://127.0.0.1:6379?auth={S(pw2())}&timeout={K('2.5')}")
    logs.append(f"2026-12-19T06:{i:02d}:10Z INFO env DB_PASS={S(pw2())} SMTP_PASS={S(pw2())} PageSize={K('50')} DB_PASSWORD_FILE={K('/run/secrets/db')}")
    logs.append(f"2026-12-19T06:{i:02d}:11Z INFO php define( 'DB_PASSWORD', '{S(pw2())}' ) Host: {K('x' + str(i))}")
    logs.append(f"2026-12-19T06:{i:02d}:12Z INFO exec bash -c \"sh -c \\\"mysql -u root -p{S(pw2())}\\\"\"")
    logs.append(f"2026-12-19T06:{i:02d}:13Z INFO ran curl -uops{i}:{S(pw2())} https://{K('h' + str(i) + '.local')}")
    logs.append(f"2026-12-19T06:{i:02d}:14Z INFO docker config {{\"auths\":{{\"reg\":{{\"auth\":\"{S(b64enc('u' + str(i) + ':' + pw2()))}\"}}}}}}")
    logs.append(f"2026-12-19T06:{i:02d}:15Z INFO policy password_min_length={K('12')} lockout={K('5')} enabled={K('true')}")

for i in range(4):
    cmds.append(f"curl -uops{i}:{S(pw2())} https://{K('api' + str(i) + '.local')}/v1")
    cmds.append(f"mysqladmin -u root -p{S(pw2())} {K('status')}")
    cmds.append(f"mysqladmin --password={S(pw2())} ping")
    cmds.append(f"sqlcmd -S {K('db' + str(i))} -U sa -P {S(pw2())} -Q \"select 1\"")
    cmds.append(f"osql -S {K('db' + str(i))} -U sa -P {S(pw2())}")
    cmds.append(f"bcp shop.dbo.orders out {K('orders.dat')} -S srv{i} -U sa -P {S(pw2())} -c")
    cmds.append(f"psexec \\\\host{i} -u admin -p {S(pw2())} cmd /c {K('whoami')}")
    cmds.append(f"docker login -u bob -p {S(pw2())} {K('registry' + str(i) + '.local')}")
    cmds.append(f"docker login --password {S(pw2())} registry.local")
    cmds.append(f"docker run -p {K('8080:80')} -d {K('nginx')}")
    cmds.append(f"schtasks /create /tn backup{i} /tr C:\\bin\\b.cmd /ru svc /rp {S(pw2())}")
    cmds.append(f"SCHTASKS /Create /TN job{i} /RU svc /RP {S(pw2())} /SC {K('DAILY')}")
    cmds.append(f"bash -c \"sh -c \\\"mysql -p{S(pw2())}\\\"\"")
    cmds.append(f"powershell -Command \"$p = ConvertTo-SecureString '{S('two words ' + pw2())}' -AsPlainText -Force\"")
    cmds.append(f"ConvertTo-SecureString \"{S('pw ' + pw2())}\" -AsPlainText -Force")
    cmds.append(f"ConvertTo-SecureString {K('$encrypted')} -Key {K('$k')}")

# Whole files read at their usual paths, with and without a catalog.
files = {}
files['settings.xml'] = f"""<?xml version="1.0"?>
<settings>
  <appSettings>
    <add key="ApiKey" value="{S(rnd2(24))}" />
    <add key="PageSize" value="{K('50')}" />
  </appSettings>
  <server>
    <username>{K('deploy')}</username>
    <password>{S(pw2())}</password>
    <port>{K('8443')}</port>
  </server>
</settings>
"""
files['deployment.yaml'] = f"""apiVersion: apps/v1
kind: Deployment
spec:
  template:
    spec:
      containers:
      - name: api
        env:
        - name: DB_PASSWORD
          value: {S(pw2())}
        - name: PAGE_SIZE
          value: "{K('50')}"
        - name: DB_PASSWORD_FILE
          value: {K('/run/secrets/db')}
database:
  # password: {S('Winter' + rnd2(4, string.digits) + '!')} (rotated monthly)
  # password: {K('rotate')} it monthly through the vault
  password:
    {S(pw2())}
  pool: {K('20')}
"""
files['registry.json'] = f"""{{
  "auths": {{
    "registry.local:5000": {{ "auth": "{S(b64enc('deploy:' + pw2()))}" }},
    "docker.io": {{ "auth": "{S(b64enc('ci-bot:' + pw2()))}", "email": "{K('ci@example.com')}" }}
  }},
  "HttpHeaders": {{ "Authorization": "Bearer {S(rnd2(30))}", "User-Agent": "{K('Docker-Client')}" }},
  "auth": "{K('true')}"
}}
"""
files['kubeconfig.yaml'] = f"""apiVersion: v1
clusters:
- cluster:
    server: {K('https://10.0.0.1:6443')}
  name: {K('prod')}
users:
- name: admin
  user:
    client-key-data: {S(rnd2(100, b64body) + '==')}
    token: {S(rnd2(40))}
"""
files['.netrc'] = f"""machine {K('ftp.example.com')}
  login {K('anonymous')}
  password {S(pw2())}
machine api.example.com login {K('ci')} password {S(pw2())}
"""
files['.pgpass'] = f"""# host:port:db:user:password
{K('db01')}:5432:{K('shop')}:{K('app')}:{S(pw2())}
*:*:*:postgres:{S(pw2() + ':' + rnd2(4))}
"""
files['.git-credentials'] = f"""https://{K('ci-bot')}:{S(pw2())}@github.com
https://deploy:{S('p@ss' + pw2())}@git.example.com
"""
files['users.htpasswd'] = f"""alice:{S('$apr1$' + rnd2(8) + '$' + rnd2(22, string.ascii_letters + string.digits + './'))}
bob:{S(pw2())}
"""
files['wp-config.php'] = f"""<?php
define( 'DB_NAME', '{K('wordpress')}' );
define( 'DB_USER', '{K('wp')}' );
define( 'DB_PASSWORD', '{S(pw2())}' );
define( 'DB_HOST', '{K('localhost')}' );
"""
files['redis.conf'] = f"""bind {K('127.0.0.1')}
port {K('6379')}
requirepass {S(pw2())}
masterauth {S(pw2())}
"""

# Third round: cloud, CI, Windows set-up and shell-history shapes. A third generator, so that
# the values above stay as they were.
rng3 = random.Random(32)
def rnd3(n, alpha=string.ascii_letters+string.digits):
    return ''.join(rng3.choice(alpha) for _ in range(n))
def pw3():
    return 'Yv' + rnd3(8) + '3k'
def hex3(n):
    return rnd3(n, '0123456789abcdef')
def b64bytes3(n):
    return base64.b64encode(bytes(rng3.randrange(256) for _ in range(n))).decode()
def salt3():
    return rnd3(64, string.ascii_letters + string.digits + '!@#$%^&*()-_[]{}<>~+=,.;:/?|')

# Keys and salts named only "key" or "salt", and words the vocabulary lacked.
wp_keys = ['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
           'LOGGED_IN_SALT', 'NONCE_SALT']
blobs.append('\n'.join(f"define( '{k}', '{S(salt3())}' );" for k in wp_keys) +
             f"\ndefine( 'WP_CACHE_KEY_SALT', '{K('shop.example.com:')}' );")
blobs.append(f"""FIELD_ENCRYPTION_KEY = '{S(base64.urlsafe_b64encode(bytes(rng3.randrange(256) for _ in range(32))).decode())}'
SIGNING_KEY={S(hex3(64))}
signing_key: {S(hex3(40))}
CACHE_KEY_PREFIX = '{K('portal')}'
PUBLIC_KEY = {K(b64bytes3(32))}
session_key: {K('sessionid')}
cache_key = {K('orders-api-cache-v2-PROD')}""")
blobs.append(f"""ldap_default_bind_dn = {K('cn=sssd,dc=corp,dc=local')}
ldap_default_authtok_type = {K('password')}
ldap_default_authtok = {S(pw3())}
cache_credentials = {K('true')}""")
blobs.append(f"""[Interface]
PrivateKey = {S(b64bytes3(32))}
[Peer]
PublicKey = {K(b64bytes3(32))}
PresharedKey = {S(b64bytes3(32))}
psk="{S(pw3())}"
PersistentKeepalive = {K('25')}""")
blobs.append(f"""<machineKey validationKey="{S(hex3(128).upper())}" decryptionKey="{S(hex3(48).upper())}" validation="{K('HMACSHA256')}" decryption="{K('AES')}" />
<machineKey validationKey="{K('AutoGenerate,IsolateApps')}" />""")
blobs.append(f"""//registry.npmjs.org/:_authToken={S('npm_' + rnd3(36))}
//npm.corp.local/:_auth={S(b64enc('ci:' + pw3()))}
always-auth={K('true')}""")
# Clear values under secret-looking names: names of keys, booleans, setting words, addresses,
# units, commands.
blobs.append(f"""Endpoint=sb://{K('bus01')}.servicebus.windows.net/;SharedAccessKeyName={K('RootManageSharedAccessKey')};SharedAccessKey={S(b64bytes3(32))}
secretRequired="{K('true')}" secret="{S(pw3())}"
token_type={K('Bearer')}
token_uri: {K('https://oauth2.googleapis.com/token')}
TokenLifetimeMinutes: {K('60')}
credential_process = {K('/usr/local/bin/aws-vault exec deploy --json')}
useCredentials={K('false')}""")
for i in range(4):
    logs.append(f"2026-12-19T07:{i:02d}:00Z INFO sssd ldap_default_authtok={S(pw3())} cache_credentials={K('true')}")
    logs.append(f"2026-12-19T07:{i:02d}:01Z DEBUG settings SIGNING_KEY={S(hex3(64))} session_key={K('sessionid' + str(i))}")
    logs.append(f"2026-12-19T07:{i:02d}:02Z DEBUG token response token_type={K('Bearer')} expires_in={K('3599')} refresh_token={S(rnd3(30))}")
    logs.append(f"2026-12-19T07:{i:02d}:03Z INFO npm config _auth={S(b64enc('u' + str(i) + ':' + pw3()))} always-auth={K('true')}")
files['wg0.conf'] = f"""[Interface]
PrivateKey = {S(b64bytes3(32))}
Address = {K('10.44.0.2/32')}
[Peer]
PublicKey = {K(b64bytes3(32))}
PresharedKey = {S(b64bytes3(32))}
Endpoint = {K('vpn.example.com:51820')}
"""
files['sssd.conf'] = f"""[domain/corp.local]
id_provider = {K('ldap')}
ldap_uri = {K('ldaps://dc01.corp.local')}
ldap_default_authtok_type = {K('password')}
ldap_default_authtok = {S(pw3())}
cache_credentials = {K('true')}
"""
files['.npmrc'] = f"""registry={K('https://registry.npmjs.org/')}
//registry.npmjs.org/:_authToken={S('npm_' + rnd3(36))}
//npm.corp.local/:_auth={S(b64enc('ci:' + pw3()))}
always-auth={K('true')}
"""
files['gradle.properties'] = f"""signing.keyId={K(hex3(8).upper())}
signing.password={S(pw3())}
signing.secretKeyRingFile={K('/home/ci/.gnupg/secring.gpg')}
org.gradle.jvmargs={K('-Xmx2g')}
"""
files['settings.py'] = f"""SECRET_KEY = '{S('django-insecure-' + rnd3(40))}'
FIELD_ENCRYPTION_KEY = '{S(base64.urlsafe_b64encode(bytes(rng3.randrange(256) for _ in range(32))).decode())}'
SIGNING_KEY = '{S(hex3(64))}'
CACHE_KEY_PREFIX = '{K('portal')}'
SESSION_COOKIE_NAME = '{K('portal_session')}'
"""
files['wp-config.php'] += ''.join(f"define( '{k}', '{S(salt3())}' );\n" for k in wp_keys) + \
    f"define( 'WP_CACHE_KEY_SALT', '{K('shop.example.com:')}' );\n"
files['machine.config'] = f"""<configuration>
  <system.web>
    <machineKey validationKey="{S(hex3(128).upper())}" decryptionKey="{S(hex3(48).upper())}" validation="{K('HMACSHA256')}" />
  </system.web>
  <appSettings>
    <add key="Bus" value="Endpoint=sb://{K('bus02')}.servicebus.windows.net/;SharedAccessKeyName={K('RootManageSharedAccessKey')};SharedAccessKey={S(b64bytes3(32))}" />
  </appSettings>
  <sync usernameSecret="{K('false')}" clientSecret="{S(rnd3(32))}" />
  <Connector secretRequired="{K('true')}" secret="{S(pw3())}" />
</configuration>
"""
files['oauth.json'] = f"""{{"access_token": "{S(rnd3(40))}", "token_type": "{K('Bearer')}", "expires_in": {K('3599')},
 "token_uri": "{K('https://oauth2.googleapis.com/token')}", "TokenLifetimeMinutes": {K('60')}}}
"""

# Command lines of shell and PowerShell histories, CI logs and scripts.
for i in range(3):
    cmds.append(f"echo '{S(pw3())}' | sudo -S systemctl restart {K('nginx')}")
    cmds.append(f"printf '{S(pw3())}\\n' | passwd --stdin {K('deploy' + str(i))}")
    cmds.append(f"echo '{K('svc' + str(i))}:{S(pw3())}' | chpasswd")
    cmds.append(f"echo -n \"{S(pw3())}\" | docker login -u {K('bot')} --password-stdin {K('registry.local')}")
    cmds.append(f"echo \"{K('$REGISTRY_PASSWORD')}\" | docker login --password-stdin {K('registry.local')}")
    cmds.append(f"openssl pkcs12 -export -in {K('srv.crt')} -inkey srv.key -out srv.p12 -passout pass:{S(pw3())}")
    cmds.append(f"openssl rsa -in legacy.key -passin pass:{S(pw3())} -out {K('plain.key')}")
    cmds.append(f"openssl rsa -in legacy.key -passin {K('env:KEY_PASSPHRASE')} -out plain.key")
    cmds.append(f"openssl enc -aes-256-cbc -pbkdf2 -in db.tar -out {K('db.tar.enc')} -k {S(pw3())}")
    cmds.append(f"openssl s_client -key {K('client.key')} -connect {K('h' + str(i) + ':443')}")
    cmds.append(f"htpasswd -b /etc/nginx/.htpasswd {K('monitor' + str(i))} {S(pw3())}")
    cmds.append(f"htpasswd -nbB {K('grafana')} {S(pw3())}")
    cmds.append(f"az login -u {K('ops@corp.example')} -p {S(pw3())}")
    cmds.append(f"az login --service-principal -u {K('0b1c2d3e-' + str(i))} -p {S(rnd3(30))} --tenant {K('corp-tenant')}")
    cmds.append(f"cmdkey /add:{K('fs0' + str(i))} /user:corp\\ops /pass:{S(pw3())}")
    cmds.append(f"schtasks /Create /TN {K('Nightly' + str(i))} /RU svc /RP {S(rnd3(6) + '_' + rnd3(4) + '.' + rnd3(3))}")
    cmds.append(f"tool /pass:{S(pw3())} /quiet")
    cmds.append(f"/opt/tools/rotate /etc/app/db_password {K('appuser')} --quiet")
    cmds.append(f"Set-LocalUser -Name {K('ops' + str(i))} -Password (ConvertTo-SecureString -AsPlainText \"{S(pw3())}\" -Force)")
    cmds.append(f"Set-ADAccountPassword -Identity {K('svc' + str(i))} -Reset -NewPassword (ConvertTo-SecureString -AsPlainText '{S(pw3())}' -Force)")
    cmds.append(f"powershell -Command \"$env:API_TOKEN='{S(pw3())}'; ./deploy.ps1 -Stage {K('prod')}\"")
    cmds.append(f"docker run --rm redis:7 redis-server --requirepass {S(pw3())} --port {K('6380')}")
for i in range(3):
    logs.append(f"2026-12-19T08:{i:02d}:00Z INFO ran schtasks /create /tn {K('job' + str(i))} /ru svc /rp {S(rnd3(5) + '_' + rnd3(5) + '+' + rnd3(2))}")
    logs.append(f"2026-12-19T08:{i:02d}:01Z INFO ran cmdkey /add:{K('fs' + str(i))} /user:ops /pass:{S(pw3())}")
    logs.append(f"2026-12-19T08:{i:02d}:02Z INFO + echo '{S(pw3())}' | docker login {K('reg.local')} -u deploy --password-stdin")
    logs.append(f"2026-12-19T08:{i:02d}:03Z DEBUG X-Vault-Token: {S('hvs.' + rnd3(40, string.ascii_letters + string.digits + '_-'))} path={K('secret/data/app')}")
    logs.append(f"2026-12-19T08:{i:02d}:04Z INFO notify https://hooks.slack.com/services/{S('T' + rnd3(8) + '/B' + rnd3(10) + '/' + rnd3(24))} status={K('200')}")
    logs.append(f"2026-12-19T08:{i:02d}:05Z INFO ps> $env:DB_PASSWORD = \"{S(pw3())}\"; $env:LOG_LEVEL = \"{K('debug')}\"")
blobs.append(f"""$env:ARM_CLIENT_SECRET = "{S(rnd3(34))}"
$env:GITHUB_TOKEN="{S('ghp_' + rnd3(36))}"
${{env:DB_PASSWORD}} = '{S(pw3())}'
$env:Path += ";{K('C:/tools/bin')}"
$env:LOG_LEVEL = "{K('verbose')}\"""")
blobs.append(f"""VAULT_ADDR={K('https://vault.local:8200')}
VAULT_TOKEN={S('hvs.' + rnd3(90, string.ascii_letters + string.digits + '_-'))}
batch={S('hvb.' + rnd3(60, string.ascii_letters + string.digits + '_-'))}
WEBHOOK=https://hooks.slack.com/services/{S('T' + rnd3(8) + '/B' + rnd3(10) + '/' + rnd3(24))}
docs={K('https://api.slack.com/messaging/webhooks')}""")
static_body = '\n'.join(hex3(32) for _ in range(16))
blobs.append(f"""<tls-auth>
#
# 2048 bit OpenVPN static key
#
{S('-----BEGIN OpenVPN Static key V1-----' + chr(10) + static_body + chr(10) + '-----END OpenVPN Static key V1-----')}
</tls-auth>
key-direction {K('1')}""")
files['ConsoleHost_history.txt'] = '\n'.join([
    f"$env:ARM_CLIENT_SECRET = \"{S(rnd3(34))}\"",
    f"$env:Path += \";{K('C:/tools/bin')}\"",
    f"Set-LocalUser -Name {K('ops')} -Password (ConvertTo-SecureString -AsPlainText \"{S(pw3())}\" -Force)",
    f"cmdkey /add:{K('fs01')} /user:corp\\ops /pass:{S(pw3())}",
    f"schtasks /Create /TN {K('Nightly')} /RU svc /RP {S(rnd3(6) + '_' + rnd3(6))} /SC DAILY",
    f"Get-Service -Name {K('W3SVC')} | Restart-Service",
]) + '\n'
files['.zsh_history'] = '\n'.join([
    f": 1766000000:0;echo '{S(pw3())}' | sudo -S apt-get update",
    f": 1766000010:0;printf '{S(pw3())}\\n' | passwd --stdin {K('deploy')}",
    f": 1766000020:0;openssl pkcs12 -export -in a.crt -inkey a.key -out a.p12 -passout pass:{S(pw3())}",
    f": 1766000030:0;htpasswd -b /etc/nginx/.htpasswd {K('monitor')} {S(pw3())}",
    f": 1766000040:0;az login -u {K('ops@corp.example')} -p {S(pw3())}",
    f": 1766000050:0;/opt/tools/rotate /etc/app/db_password {K('appuser')} --quiet",
]) + '\n'
files['ops-notes.txt'] = f"""Nightly job, set up by hand:
schtasks /Create /TN {K('NightlyBackup')} /RU corp\\svc /RP {S(rnd3(6) + '_' + rnd3(4) + '.' + rnd3(3))} /SC {K('DAILY')}
cmdkey /add:{K('fs01.corp.local')} /user:corp\\svc /pass:{S(rnd3(7) + '+' + rnd3(5))}
echo '{K('svc')}:{S(pw3())}' | chpasswd
"""
files['.vault-token'] = S('s.' + rnd3(24)) + '\n'
files['ta.key'] = f"""#
# 2048 bit OpenVPN static key
#
{S('-----BEGIN OpenVPN Static key V1-----' + chr(10) + chr(10).join(hex3(32) for _ in range(16)) + chr(10) + '-----END OpenVPN Static key V1-----')}
"""
files['ci-job.log'] = '\n'.join([
    f"2026-12-19T09:00:01.1Z + export VAULT_TOKEN={S('hvs.' + rnd3(60, string.ascii_letters + string.digits + '_-'))}",
    f"2026-12-19T09:00:02.2Z + echo '{S(pw3())}' | docker login {K('reg.local')} -u deploy --password-stdin",
    f"2026-12-19T09:00:03.3Z + curl -X POST https://hooks.slack.com/services/{S('T' + rnd3(8) + '/B' + rnd3(10) + '/' + rnd3(24))}",
    f"2026-12-19T09:00:04.4Z Status: {K('200')}",
]) + '\n'

# Files whose masked form must still parse: bare scalars under secret names, keys that are
# parents of what follows, values that only refer to a secret or fall back to one, nulls.
files['compose.yml'] = f"""services:
  db:
    environment:
      POSTGRES_PASSWORD: {S(pw3())}
      POSTGRES_USER: {K('orders')}
      REDIS_PASSWORD: ${{REDIS_PASSWORD:-{S(pw3())}}}
      MYSQL_PASSWORD: {K('${MYSQL_PASSWORD}')}
    command: ["redis-server", "--requirepass", "{S(pw3())}"]
  api:
    environment:
      - API_TOKEN={S(rnd3(32))}
      - LOG_LEVEL={K('info')}
    secrets:
      - {K('db_password')}
x-db:
  password:
    secretKeyRef:
      name: {K('orders-db')}
      key: {K('password')}
  token: {S(rnd3(28))}
  api_key: ~
  client_secret: null
  db_password: {S('7' + rnd3(5, string.digits))}
"""
files['state.tfstate'] = f"""{{
  "version": 4,
  "resources": [{{
    "type": "{K('tls_private_key')}",
    "instances": [{{"attributes": {{
      "private_key_pem": "-----BEGIN RSA PRIVATE KEY-----\\n{S(rnd3(64, b64body))}\\n{S(rnd3(64, b64body))}\\n-----END RSA PRIVATE KEY-----\\n",
      "rsa_bits": {K('4096')},
      "password": "{S(pw3())}",
      "db_password": {S('9' + rnd3(5, string.digits))},
      "api_key": null,
      "credentials": {{"token": "{S(rnd3(30))}"}}
    }}}}]
  }}]
}}
"""
files['unattend.xml'] = f"""<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend">
  <settings pass="{K('oobeSystem')}">
    <component name="Microsoft-Windows-Shell-Setup">
      <UserAccounts>
        <AdministratorPassword>
          <Value>{S(pw3())}</Value>
          <PlainText>{K('true')}</PlainText>
        </AdministratorPassword>
        <LocalAccounts>
          <LocalAccount>
            <Password>
              <Value>{S(base64.b64encode((pw3() + 'Password').encode('utf-16-le')).decode())}</Value>
              <PlainText>{K('false')}</PlainText>
            </Password>
            <Name>{K('backupop')}</Name>
          </LocalAccount>
        </LocalAccounts>
      </UserAccounts>
      <AutoLogon><Password><Value>{S(pw3())}</Value></Password><Username>{K('Administrator')}</Username></AutoLogon>
    </component>
  </settings>
  <apikeys>
    <add key="Maps" value="{S(rnd3(32))}" />
    <add key="Timeout" value="{K('30')}" />
  </apikeys>
  <appSettings><add key="Region" value="{K('eu-west-1')}" /></appSettings>
</unattend>
"""
files['sa-key.json'] = f"""{{
  "type": "{K('service_account')}",
  "project_id": "{K('acme-prod')}",
  "private_key_id": "{K(hex3(40))}",
  "private_key": "-----BEGIN PRIVATE KEY-----\\n{S(rnd3(64, b64body))}\\n{S(rnd3(40, b64body))}\\n-----END PRIVATE KEY-----\\n",
  "client_email": "{K('deployer@acme-prod.iam.gserviceaccount.com')}",
  "token_uri": "{K('https://oauth2.googleapis.com/token')}"
}}
"""
ovpn_key = '\n'.join(rnd3(64, b64body) for _ in range(4))
files['client.ovpn'] = f"""client
dev {K('tun')}
remote {K('vpn.example.com')} {K('1194')}
cipher {K('AES-256-GCM')}
<ca>
-----BEGIN CERTIFICATE-----
{K(rnd3(64, b64body))}
{K(rnd3(12, b64body) + '==')}
-----END CERTIFICATE-----
</ca>
<key>
{S('-----BEGIN PRIVATE KEY-----' + chr(10) + ovpn_key + chr(10) + '-----END PRIVATE KEY-----')}
</key>
<tls-crypt>
{S('-----BEGIN OpenVPN Static key V1-----' + chr(10) + chr(10).join(hex3(32) for _ in range(16)) + chr(10) + '-----END OpenVPN Static key V1-----')}
</tls-crypt>
"""
files['default.js'] = f"""module.exports = {{
  db: {{
    password: {K('process.env.DB_PASSWORD')} || '{S(pw3())}',
    user: process.env.DB_USER || '{K('api')}',
  }},
  credentials: {{
    apiKey: '{S(rnd3(32))}',
  }},
  secret: {K('process.env.SESSION_SECRET')},
  token: os.environ.get('API_TOKEN', '{S(pw3())}'),
}};
"""
files['build.sh'] = f"""#!/bin/sh
export DB_PASSWORD={S(pw3())} \\
  DB_HOST={K('db01')}
STATUS=${{1:-{K('unknown')}}}
"""

# Service files of a second look: triple-quoted values, blank-separated connection members,
# nulls, a bare pass, later directive arguments and auth user:password, calls in scripts,
# template references.
files['grafana.ini'] = f"""[database]
user = {K('grafana')}
password = \"\"\"{S(pw3() + '#' + rnd3(4))}\"\"\"
[security]
admin_password = {S(pw3())}
disable_gravatar = {K('true')}
"""
files['haproxy.cfg'] = f"""userlist admins
    user {K('admin')} insecure-password {S(pw3())} groups {K('ops')}
listen stats
    stats auth {K('ops')}:{S(pw3())}
    stats uri {K('/stats')}
"""
files['rclone.conf'] = f"""[sftp-nas]
type = {K('sftp')}
user = {K('backup')}
pass = {S(rnd3(40, string.ascii_letters + string.digits + '-_'))}
port = {K('22')}
"""
files['postgresql.auto.conf'] = f"""primary_conninfo = 'host={K('pg01')} user={K('replicator')} password={S(pw3())} sslmode={K('require')}'
"""
files['laravel.env'] = f"""DB_PASSWORD={S(pw3())}
MAIL_PASSWORD={K('null')}
REDIS_PASSWORD={K('None')}
"""
files['provision.ps1'] = f"""[Environment]::SetEnvironmentVariable("API_KEY", "{S(rnd3(32))}", "Machine")
$cred = Get-Credential -UserName {K('admin')}
"""
files['deploy.yml'] = f"""jobs:
  deploy:
    steps:
      - run: ./deploy.sh
        env:
          DB_PASSWORD: {K('${{ secrets.DB_PASSWORD }}')}
          API_TOKEN: {S(rnd3(32))}
          HELM_PASSWORD: {K('{{ .Values.db.password }}')}
"""

# A fourth look at the third round's classes: declarations of scripts (const, let, var) with
# fallbacks, set-up stages named by a pass attribute, line ends written as escapes after a piped
# password. A fourth generator, so that the values above stay as they were.
rng4 = random.Random(41)
def rnd4(n, alpha=string.ascii_letters+string.digits):
    return ''.join(rng4.choice(alpha) for _ in range(n))
def pw4():
    return 'Xr' + rnd4(8) + '5m'
blobs.append(f"""const dbPassword = process.env.DB_PASSWORD || "{S(pw4())}";
const password = process.env.SMTP_PASSWORD || '{S(pw4())}';
let apiToken = "{S(rnd4(28))}";
var db_password = '{S(pw4())}';
password = process.env.DB_PASSWORD ?? "{S(pw4())}";
const sessionSecret = {K('process.env.SESSION_SECRET')};
password = {K('process.env.DB_PASSWORD')};
const timeoutMs = {K('3000')};""")
blobs.append(f"""$env:DB_PASSWORD = {K('$null')}
$ApiToken = {K('$null')}
$env:SA_PASSWORD = '{S(pw4())}'; docker compose up -d""")
for i in range(3):
    cmds.append(f"printf '{S(pw4())}{K(chr(92) + 'n')}' | passwd --stdin {K('deploy' + str(i))}")
    cmds.append(f"echo -e '{S(pw4())}{K(chr(92) + 'n')}' | sudo -S systemctl reload {K('haproxy')}")
    logs.append(f"2026-12-19T09:0{i}:00Z INFO + printf '{S(pw4())}{K(chr(92) + 'n')}' | passwd --stdin {K('svc' + str(i))}")
    logs.append(f"2026-12-19T09:0{i}:01Z DEBUG loaded config: password = process.env.DB_PASSWORD || '{S(pw4())}'")
for i in range(3):
    cmds.append(f"htpasswd -bB -C {K('12')} /etc/nginx/.htpasswd {K('ops' + str(i))} {S(pw4())}")
    cmds.append(f"echo '{S(pw4())}' | sudo --stdin systemctl restart {K('nginx')}")
    cmds.append(f"mysql --password=\"{S(pw4() + ' ' + rnd4(4))}\" -e {K('status')}")
    cmds.append(f"cmdkey /add:{K('fs1' + str(i))} /user:ops /pass:\"{S(pw4() + ' ' + rnd4(3))}\"")
files['server.js'] = f"""'use strict';
const dbPassword = process.env.DB_PASSWORD || '{S(pw4())}';
const password = process.env.SMTP_PASSWORD ?? "{S(pw4())}";
let stripeKey = "{S('sk_live_' + rnd4(24))}";
const sessionSecret = {K('process.env.SESSION_SECRET')};
const port = process.env.PORT || {K('8080')};
const user = process.env.DB_USER || '{K('orders')}';
"""
files['autounattend.xml'] = f"""<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend">
  <settings pass="{K('windowsPE')}">
    <component name="Microsoft-Windows-Setup">
      <UserData>
        <ProductKey><Key></Key></ProductKey>
        <AcceptEula>{K('true')}</AcceptEula>
      </UserData>
    </component>
  </settings>
  <settings pass="{K('specialize')}">
    <component name="Microsoft-Windows-UnattendedJoin">
      <Identification>
        <Credentials>
          <Domain>{K('corp.local')}</Domain>
          <Password>{S(pw4())}</Password>
          <Username>{K('joiner')}</Username>
        </Credentials>
      </Identification>
    </component>
  </settings>
  <settings pass="{K('oobeSystem')}">
    <component name="Microsoft-Windows-Shell-Setup">
      <AutoLogon>
        <Password>
          <Value>{S(pw4())}</Value>
          <PlainText>{K('true')}</PlainText>
        </Password>
        <Username>{K('ops')}</Username>
      </AutoLogon>
    </component>
  </settings>
</unattend>
"""

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'testdata')
def write(rel, text):
    with open(os.path.join(out, rel), 'w', encoding='utf-8', newline='') as f:
        f.write(text)
write('leak/blobs.txt', '\n====\n'.join(blobs)+'\n')
write('leak/logs.txt', '\n'.join(logs)+'\n')
write('leak/cmdlines.txt', '\n'.join(cmds)+'\n')
os.makedirs(os.path.join(out, 'leakfiles', 'generated'), exist_ok=True)
for name, text in files.items():
    write(os.path.join('leakfiles', 'generated', name), text)
