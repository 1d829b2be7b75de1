import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--stapel", required=True, help="the program to test")


@pytest.fixture(scope="session")
def stapel(pytestconfig):
    path = os.path.abspath(pytestconfig.getoption("stapel"))
    assert os.access(path, os.X_OK), path
    return path
