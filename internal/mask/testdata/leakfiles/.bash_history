ls -la
redis-cli -h cache01 -a [[S:Hs5kQ8pLz3Wx]] ping
mysqldump --password=[[S:Hs7Vb2Nq9Lp4]] --single-transaction erp > erp.sql
export GITHUB_TOKEN=[[S:ghp_Hs3Xb7Nq2Lp9Kt6Wz4Rc8Vm1Yq5Tn0Bz3Cd7E]]
cd /srv/app
