"""What the operator's scripts run beside the server: the start's checks (start_checks), a
start's turn to prepare its data folder (start_turn), the cache's origin (cache_origin), who
serves a database (database_lock), the data folder's locks and record (data_folder), backups
and restores (backup and restore arrange the steps of the engine of a connection, engines:
the classes of sqlite_engine, postgres_engine and mariadb_engine on engine_base, with
postgres_dump_text, mariadb_dump_text and row_fits; and of every mark of a database, marks;
with backup_files, schema_state, catalog and database_tools; backup_command is their command
line)."""
