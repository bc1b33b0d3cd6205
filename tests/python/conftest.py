"""Shared pytest fixtures: the build tree under test and a fresh HOME."""

import os
import pathlib

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir():
    """The build tree that scripts/test.sh names in KZ_BUILD_DIR (default: build/)."""
    path = pathlib.Path(os.environ.get("KZ_BUILD_DIR", REPO_ROOT / "build"))
    if not path.is_absolute():
        path = REPO_ROOT / path
    if not path.is_dir():
        pytest.fail(f"build directory {path} does not exist; build first or set KZ_BUILD_DIR")
    return path


@pytest.fixture(autouse=True)
def fresh_home(tmp_path, monkeypatch):
    """Every test runs with HOME set to a fresh directory, so that the
    application-data directory never touches the user's."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home
