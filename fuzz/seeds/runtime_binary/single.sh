#!  /bin/dash
exec '/x y/ondrel'
