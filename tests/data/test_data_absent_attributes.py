"""Optional attributes read by the data modules: only AttributeError means "absent".

Each case reads an attribute that an object may lack. Lacking it, the module does what it does
without it; a property that raises anything else passes that error on, as Python's own hasattr
and getattr with a default do.
"""


import pytest

from absent_attributes import OptionalAttributeCases
import requests

from lumenor.data.fennick import BackendAPIClient
from lumenor.data.loaders import HuggingFaceSourceAdapter


class _Item:
    pass


def data_column_kind(attribute):
    """A data column is read as images when its first item has a `mode`, else by np.array."""
    cls = type("Item", (_Item,), {} if attribute is None else {"mode": attribute})
    return HuggingFaceSourceAdapter()._convert_data_column([cls(), cls()]).dtype.kind


def failed_request(attribute):
    """A request's HTTPError is logged with the status of its response, when it has one, and
    raised on."""
    cls = type("Failure", (requests.HTTPError,), {} if attribute is None else {"response": attribute})

    def request(**kwargs):
        raise cls("boom")

    with BackendAPIClient("http://127.0.0.1:9") as client:
        client.session.request = request
        return client.list_datasets()


CASES = [
    pytest.param(data_column_kind, "O", id="loaders-image-mode"),
    pytest.param(failed_request, requests.HTTPError("boom"), id="fennick-error-response"),
]


@pytest.mark.parametrize("action, absent", CASES)
class TestOptionalAttributes(OptionalAttributeCases):
    pass
