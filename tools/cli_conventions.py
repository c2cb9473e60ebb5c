"""What the Python scripts in tools/ share: the project version and one-line usage errors."""

import argparse
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def version():
    """The one line of VERSION at the top of the tree."""
    return (ROOT / "VERSION").read_text().strip()


class Parser(argparse.ArgumentParser):
    """argparse with --version, and a usage error as one line on stderr (exit 2)."""

    def __init__(self, prog, **kwargs):
        super().__init__(prog=prog, **kwargs)
        self.add_argument("--version", action="version", version=f"{prog} {version()}")

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")
