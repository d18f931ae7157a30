from django.apps import AppConfig


class AccountsConfig(AppConfig):
    name = "mysite.accounts"
    label = "accounts"
