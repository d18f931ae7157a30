"""What the operator's scripts run beside the server: the start's checks (start_checks), a
start's turn to prepare its data folder (start_turn), the cache's origin (cache_origin), who
serves a database (database_lock), the data folder's locks and record (data_folder), backups
and restores (backup and restore arrange the engines' modules of engines: sqlite_engine,
postgres_engine, mariadb_engine, with postgres_dump_text, mariadb_dump_text and row_fits;
with backup_files, schema_state, catalog, restore_marks and database_tools; backup_command is
their command line)."""
