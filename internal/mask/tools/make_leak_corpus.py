# Writes the leak corpus (blobs.txt, logs.txt, cmdlines.txt) into the current folder: planted
# secrets as [[S:value]], near misses that must stay in clear as [[K:value]]. Fixed seed.
import random, base64, string
random.seed(7)
def rnd(n, alpha=string.ascii_letters+string.digits):
    return ''.join(random.choice(alpha) for _ in range(n))
def pw():  # distinctive password-like value with a digit and lower case
    return 'Zq' + rnd(8) + '9x'
S=lambda v: '[[S:%s]]' % v
K=lambda v: '[[K:%s]]' % v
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
masterauth {K('replica-1')}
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
payment card: {S('4111 1111 1111 1111')}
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

open('blobs.txt','w').write('\n====\n'.join(blobs)+'\n')
open('logs.txt','w').write('\n'.join(logs)+'\n')
open('cmdlines.txt','w').write('\n'.join(cmds)+'\n')
