# SPDX-License-Identifier: Apache-2.0
"""The distribution's metadata beside the package: what pip and importlib.metadata tell a user."""
import importlib.metadata
import os

import zel


def test_the_metadata_found_is_the_one_beside_the_imported_package():
    dist = importlib.metadata.distribution("zel")
    package_dir = os.path.dirname(os.path.abspath(zel.__file__))
    assert os.path.dirname(package_dir) == os.path.abspath(str(dist.locate_file("")))
    assert dist.version == zel.__version__


def test_the_licence_is_stated():
    meta = importlib.metadata.metadata("zel")
    assert meta["License"] == "Apache-2.0"
    assert "License :: OSI Approved :: Apache Software License" in meta.get_all("Classifier")
