"""A request whose body is shorter than its Content-Length (a client that sent part of an
upload and went away) is refused before any view runs: nothing of it is stored."""
from urllib.parse import urlencode

import pytest

pytestmark = pytest.mark.django_db

TWO = b"1001\t2024-05-06 07:08:09\t0\t1\t0\t0\t0\n1001\t2024-05-06 07:09:10\t0\t1\t0\t0\t0\n"


@pytest.fixture
def placed(device, employee):
    employee("1001")
    return device(log_stamp="0")


def post(client, sn, body):
    return client.post("/quillo/cdata?" + urlencode({"SN": sn, "table": "ATTLOG"}), data=body,
                       content_type="text/plain")


def served_cut(sn, body, length):
    """(status, reply) of the WSGI application given ``body`` under a Content-Length of
    ``length``, as a server hands on a body whose client went away."""
    import io

    from django.test import RequestFactory
    from django.test.client import ClientHandler

    environ = RequestFactory()._base_environ(
        PATH_INFO="/quillo/cdata", QUERY_STRING=urlencode({"SN": sn, "table": "ATTLOG"}),
        REQUEST_METHOD="POST", CONTENT_TYPE="text/plain", CONTENT_LENGTH=str(length))
    environ["wsgi.input"] = io.BytesIO(body)
    # The test client's handler: the request runs as in a server, the test's database
    # connection stays open.
    response = ClientHandler()(environ)
    return response.status_code, response.content


@pytest.mark.parametrize("cut", [1, len(TWO) // 2, len(TWO) - 1])
def test_a_cut_upload_is_refused_and_stores_nothing(client, placed, cut):
    from mysite.quillo.models import Terminal, Transaction

    assert served_cut(placed.sn, TWO[:cut], len(TWO)) == (400, b"ERROR")
    assert not Transaction.objects.exists()
    assert Terminal.objects.get(pk=placed.pk).log_stamp == "0"
    # The whole upload, sent again, is stored.
    assert post(client, placed.sn, TWO).content == b"OK:2\n"
    assert Transaction.objects.count() == 2


def test_a_whole_body_and_form_uploads_pass(client, placed):
    from mysite.quillo.models import Transaction

    assert served_cut(placed.sn, TWO, len(TWO)) == (200, b"OK:2\n")
    assert Transaction.objects.count() == 2
    r = client.post("/quillo/getrequest?SN=" + placed.sn)   # no body at all
    assert r.status_code == 200
