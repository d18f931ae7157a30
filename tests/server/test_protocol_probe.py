"""The probe each served worker runs at start on uvicorn's protocol class: it finds what
the lingering close of refused requests uses, and names what a changed class lacks."""
import pytest

pytest.importorskip("uvicorn")

from uvicorn.protocols.http.h11_impl import H11Protocol  # noqa: E402
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol  # noqa: E402

import uvicorn_faults  # noqa: E402
from mysite.serving.protocol_probe import (  # noqa: E402
    ANSWERS_WHILE_PARSING, CLOSES_BY_CLOSE, ENDS_BODY_ON_DISCONNECT, KEEPS_CYCLE, STOPS_WHEN_CLOSING, TAKES_WRAPPED,
    lingering_close_lacks,
)


@pytest.mark.parametrize("protocol", [HttpToolsProtocol, H11Protocol])
@pytest.mark.parametrize("fault, lacks", [
    (None, []),
    (uvicorn_faults.goes_on_when_closing, [STOPS_WHEN_CLOSING]),
    (uvicorn_faults.checks_the_transport_type, [TAKES_WRAPPED]),
    (uvicorn_faults.aborts_after_its_400, [CLOSES_BY_CLOSE]),
    (uvicorn_faults.answers_its_400_later, [ANSWERS_WHILE_PARSING]),
    (uvicorn_faults.renames_its_cycle, [KEEPS_CYCLE]),
    (uvicorn_faults.ends_the_body_on_disconnect, [ENDS_BODY_ON_DISCONNECT]),
])
def test_the_probe_names_what_the_protocol_class_lacks(protocol, fault, lacks):
    assert lingering_close_lacks(protocol if fault is None else fault(protocol)) == lacks
