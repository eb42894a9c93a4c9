#!/usr/bin/env python3
"""Writes the fixed masking benchmark corpus into a folder: free.txt (blobs parted by lines of
"===="), log.txt and cmd.txt (one input a line), and files/ with one whole file of each format
FileAs reads (app.conf, app.json, app.xml, app.yaml) of about 1 MiB, one entry in ten holding
a secret. The planted lines of the leak corpus, markers
removed, are mixed with nine ordinary lines each, as real logs and process lists hold few
secrets; the whole is repeated to about 4 MiB a file. Fixed seed: the same corpus every time."""
import os, random, re, sys

here = os.path.dirname(os.path.abspath(__file__))
leak = os.path.join(here, '..', 'internal', 'mask', 'testdata', 'leak')
out = sys.argv[1] if len(sys.argv) > 1 else '/tmp/mask_corpus'
target = 4 << 20
random.seed(11)

def strip(text):
    return re.sub(r'\[\[[SKC]:(.*?)\]\]', r'\1', text, flags=re.S)

def read(name):
    return strip(open(os.path.join(leak, name), encoding='utf-8').read())

paths = ['/api/items', '/v1/users', '/static/app.js', '/healthz', '/orders/search', '/img/logo.png']
agents = ['Mozilla/5.0 (X11; Linux x86_64)', 'curl/8.5.0', 'Go-http-client/1.1', 'kube-probe/1.29']
def log_line(i):
    return random.choice([
        f'2026-12-19T04:{i % 60:02d}:{i % 59:02d}Z INFO GET {random.choice(paths)}/{i} 200 {i % 97}ms ua="{random.choice(agents)}"',
        f'{10 + i % 200}.0.{i % 250}.{i % 13} - - [19/Dec/2026:04:12:{i % 60:02d} +0000] "GET {random.choice(paths)} HTTP/1.1" 200 {i * 7 % 9000}',
        f'Dec 19 04:12:{i % 60:02d} web{i % 9} systemd[1]: Started Session {i} of user deploy.',
        f'2026-12-19 04:12:{i % 60:02d},{i % 999:03d} WARN [pool-{i % 8}-thread-{i % 4}] c.e.Cache - eviction count={i % 300} size={i * 13 % 5000}',
        f'level=info ts=2026-12-19T04:12:{i % 60:02d}Z caller=main.go:{i % 400} msg="request served" method=GET status=200 bytes={i * 31 % 100000}',
    ])

def cmd_line(i):
    return random.choice([
        f'/usr/sbin/nginx -g "daemon off;" -c /etc/nginx/nginx.conf',
        f'/usr/bin/python3 /opt/app/worker.py --queue jobs-{i % 5} --concurrency {i % 16 + 1}',
        f'java -Xms512m -Xmx{i % 4 + 1}g -Dspring.profiles.active=prod -jar /opt/svc/svc-{i % 7}.jar',
        f'C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Schedule',
        f'/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main -c config_file=/etc/postgresql/15/main/postgresql.conf',
        f'sshd: deploy@pts/{i % 9}',
        f'node /srv/web/server.js --port {3000 + i % 50} --log-level info',
    ])

conf_lines = ['worker_processes auto;', 'listen 443 ssl http2;', 'max_connections = 200', 'shared_buffers = 128MB',
              'log_destination = stderr', 'timeout: 30s', 'retries: 3', '<add key="Theme" value="dark" />',
              'LogLevel warn', 'ServerName www.example.com', 'keepalive_timeout 65;', 'cache.size=512m']
def blob(i):
    n = random.randint(3, 12)
    return '\n'.join(random.choice(conf_lines) for _ in range(n))

def mix(planted, filler, sep):
    items, i = [], 0
    size = 0
    while size < target:
        for p in planted:
            items.append(p)
            for _ in range(9):
                items.append(filler(i))
                i += 1
            size = sum(len(x) + len(sep) for x in items[-10:]) + size
            if size >= target:
                break
    return sep.join(items) + sep

os.makedirs(out, exist_ok=True)
with open(os.path.join(out, 'free.txt'), 'w', encoding='utf-8') as f:
    f.write(mix([b for b in read('blobs.txt').split('\n====\n') if b.strip()], blob, '\n====\n'))
with open(os.path.join(out, 'log.txt'), 'w', encoding='utf-8') as f:
    f.write(mix([l for l in read('logs.txt').split('\n') if l], log_line, '\n'))
with open(os.path.join(out, 'cmd.txt'), 'w', encoding='utf-8') as f:
    f.write(mix([l for l in read('cmdlines.txt').split('\n') if l], cmd_line, '\n'))

def secret(i):
    return 'Pw' + ''.join(random.choice('abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789') for _ in range(10))

def entries(unit, size=1 << 20):
    parts, i, n = [], 0, 0
    while n < size:
        parts.append(unit(i, i % 10 == 0))
        n += len(parts[-1])
        i += 1
    return parts

os.makedirs(os.path.join(out, 'files'), exist_ok=True)
def write(name, text):
    with open(os.path.join(out, 'files', name), 'w', encoding='utf-8') as f:
        f.write(text)
write('app.conf', ''.join(entries(lambda i, s: (f'db_password = {secret(i)}\n' if s else '') +
                                  f'# setting {i}\nhost_{i} = db{i}.example.internal\n{random.choice(conf_lines)}\n')))
write('app.json', '[' + ','.join(entries(lambda i, s: '{"name":"svc%d","url":"https://h%d/","retries":3%s}' %
                                         (i, i, ',"password":"%s"' % secret(i) if s else ''))) + ']\n')
write('app.xml', '<config>\n' + ''.join(entries(lambda i, s: '<svc name="s%d" timeout="30"><host>h%d</host>%s</svc>\n' %
                                                (i, i, '<password>%s</password>' % secret(i) if s else ''))) + '</config>\n')
write('app.yaml', 'services:\n' + ''.join(entries(lambda i, s: '  - name: svc%d\n    port: 80\n%s' %
                                                   (i, '    password: %s\n' % secret(i) if s else ''))))
