"""Fixtures of the host's tests."""
import pytest
from django.test import Client


@pytest.fixture
def browser():
    """A client that sends a made-up CSRF cookie and is checked as a browser is: the CSRF
    check reads the form, and an error is answered as served rather than raised. (Its
    requests are made with ``generic``, which sends the body as given, in any charset.)"""
    client = Client(enforce_csrf_checks=True, raise_request_exception=False)
    client.cookies["csrftoken"] = "madeupmadeupmadeupmadeupmadeupma"
    return client
