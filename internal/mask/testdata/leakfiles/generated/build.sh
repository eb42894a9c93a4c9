#!/bin/sh
export DB_PASSWORD=[[S:YvNvsXdiN83k]] \
  DB_HOST=[[K:db01]]
STATUS=${1:-[[K:unknown]]}
