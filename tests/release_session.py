"""A pytest plugin that lets the test session be freed when the interpreter exits.

pytest's assertion-rewriting import hook stays the `__loader__` of every module it imported, and
holds the config: through it, every collected test and its parameters. When one of those
modules outlives interpreter shutdown, as importing torch makes some do, the native objects in
test parameters are never freed, and nanobind reports them as leaked at exit."""

import pytest


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    from _pytest.assertion import assertstate_key

    state = config.stash.get(assertstate_key, None)
    hook = getattr(state, "hook", None)
    if hook is not None:
        hook.config = None
        hook.session = None
