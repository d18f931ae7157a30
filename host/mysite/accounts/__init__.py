"""The operators' accounts: what the server adds to Django's commands for them. Listed before
django.contrib.auth in INSTALLED_APPS, as Django takes a command of one name from the first
app that has it."""
