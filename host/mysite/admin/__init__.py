"""Operator-side names. A plain package, not a Django app: the app label
"admin" belongs to django.contrib.admin."""
