#!/bin/sh
set -e
export PGPASSWORD=[[S:Sh4nK7qPz2Lx]]
mysql -h [[K:db03]] -u root -p[[S:Sh9Tc3Wq6Rm8]] shop < schema.sql
curl -u deploy:[[S:Sh2vB7nLq5Kx]] https://[[K:repo.example]]/upload
sshpass -p [[S:Sh6mR2qXz9Lk]] scp build.tgz ops@web01:/srv
