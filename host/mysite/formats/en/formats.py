"""English formats that differ from Django's: a time is shown with its seconds (punches a
second apart are told apart), in the order terminals write it."""
DATETIME_FORMAT = "Y-m-d H:i:s"
SHORT_DATETIME_FORMAT = "Y-m-d H:i:s"
