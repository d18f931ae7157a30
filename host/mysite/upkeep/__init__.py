"""What the operator's scripts run beside the server: the start's checks (start_checks), a
start's turn to prepare its data folder (start_turn), the cache's origin (cache_origin), the
data folder's lock and record (data_folder), backups and restores (backup, restore,
backup_files, schema_state, the engines' sqlite_files, postgres_dumps and mariadb_dumps,
database_tools; backup_command is their command line)."""
