"""Prints the requirements of the named extras of pyproject.toml, one per line.

The Makefile installs them into the development environment, so that pyproject.toml stays
the one place where dependencies are declared.
"""

import re
import sys
import tomllib
from pathlib import Path


def requirements(extras, project):
    optional = project.get("optional-dependencies", {})
    name = project["name"]
    seen, out = set(), list(project.get("dependencies", []))

    def add(extra):
        if extra in seen:
            return
        if extra not in optional:
            raise SystemExit(f"unknown extra {extra!r}; known: {', '.join(sorted(optional))}")
        seen.add(extra)
        for req in optional[extra]:
            m = re.fullmatch(rf"{re.escape(name)}\[([^\]]+)\]", req.strip())
            if m:
                for inner in m.group(1).split(","):
                    add(inner.strip())
            else:
                out.append(req)

    for extra in extras:
        add(extra)
    return list(dict.fromkeys(out))


if __name__ == "__main__":
    project = tomllib.loads(Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text())["project"]
    print("\n".join(requirements(sys.argv[1:], project)))
