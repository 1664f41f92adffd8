"""Loading another bench script (one without a .py name, or with dashes in it) as a module."""

import importlib.machinery
import importlib.util
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent


def load(file_name, module_name):
    """The bench script `file_name` (in this folder), run as the module `module_name`."""
    loader = importlib.machinery.SourceFileLoader(module_name, str(BENCH / file_name))
    spec = importlib.util.spec_from_loader(module_name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
