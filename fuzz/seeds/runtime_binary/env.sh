#!/usr/bin/env -S bash
exec exec /usr/lib/ondrel/bin/ondrel $@
