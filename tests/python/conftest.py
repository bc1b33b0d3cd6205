"""Shared pytest setup: the Python modules from the build tree, a fresh HOME.

KZ_BUILD_DIR names the build tree (scripts/test.sh sets it; default: build/
in the repository). Its python/ directory, where every module is built, goes
first on sys.path.
"""

import os
import pathlib
import shutil
import sys
import tempfile

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KZ_BUILD_DIR", REPO_ROOT / "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
sys.path.insert(0, str(MODULE_DIR))

# Imports during collection already write nowhere but into a temporary HOME.
_SESSION_HOME = tempfile.mkdtemp(prefix="kz-pytest-home-")
os.environ["HOME"] = _SESSION_HOME


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_HOME, ignore_errors=True)


@pytest.fixture(scope="session")
def build_dir():
    """The build tree under test."""
    return BUILD_DIR


@pytest.fixture(autouse=True)
def fresh_home(tmp_path, monkeypatch):
    """Every test gets its own empty HOME (the application-data directory lives there)."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home
