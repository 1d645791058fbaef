from update_server_proc import update_server  # noqa: F401  (fixture)
