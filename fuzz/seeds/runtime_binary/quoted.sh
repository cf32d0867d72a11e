#!/bin/sh
# wrapper
exec "/opt/ondrel/venv/bin/ondrel" "$@"
