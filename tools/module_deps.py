"""The modules that the named modules need, for `make build MODULES=...`.

    python tools/module_deps.py backends.korvain,core.unified_circuit
    -> backends.korvain,backends.lithmar,core.drumelin,...

Modules import one another through the interpreter, so what a module needs is read from its
sources: every text "lumenor.<path>" in a module's sources (and in the project headers they
include) names a module or a package it imports, and importing a module runs the initialiser
of every package above it, which imports modules of its own. The result is the closure of
the named modules under those imports, sorted, separated by commas; an unknown name is an
error. It may hold a module that is imported only when one function runs: what the build
then holds is enough for the named modules to load and be used.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGE = SRC / "lumenor"
INCLUDE_DIRS = [ROOT / "domain" / "include", ROOT / "kit" / "include", ROOT / "core" / "include"]

ADD_MODULE = re.compile(r"lumenor_add_module\(\s*([a-z0-9_.]+)((?:\s+[^\s)]+)+)\s*\)")
NAMED = re.compile(r"\blumenor((?:\.[A-Za-z_][A-Za-z0-9_]*)+)")
INCLUDE = re.compile(r'#\s*include\s+"([^"]+)"')


def module_table():
    """Dotted name under lumenor -> its source files."""
    table = {}
    for lists in sorted(PACKAGE.rglob("CMakeLists.txt")):
        for name, sources in ADD_MODULE.findall(lists.read_text()):
            table[name] = [lists.parent / s for s in sources.split()]
    return table


def text_with_includes(files):
    """The text of `files` and of the project headers they include, each read once."""
    seen, todo, parts = set(), list(files), []
    while todo:
        path = todo.pop()
        if path in seen or not path.is_file():
            continue
        seen.add(path)
        text = path.read_text(errors="replace")
        parts.append(text)
        for inc in INCLUDE.findall(text):
            for base in [path.parent, *INCLUDE_DIRS]:
                if (base / inc).is_file():
                    todo.append((base / inc).resolve())
                    break
    return "\n".join(parts)


def named_paths(text):
    """Every dotted path under lumenor written in `text`, with each of its prefixes."""
    out = set()
    for tail in NAMED.findall(text):
        parts = tail[1:].split(".")
        for i in range(1, len(parts) + 1):
            out.add(".".join(parts[:i]))
    return out


def closure(wanted, table):
    init_text = {}

    def package_imports(package):
        if package not in init_text:
            init = PACKAGE.joinpath(*package.split("."), "__init__.py") if package else PACKAGE / "__init__.py"
            init_text[package] = named_paths(init.read_text()) if init.is_file() else set()
        return init_text[package]

    done, todo = set(), list(wanted)
    while todo:
        name = todo.pop()
        if name in done:
            continue
        done.add(name)
        # Importing a.b.c runs the initialisers of lumenor, lumenor.a and lumenor.a.b (and of
        # lumenor.a.b.c itself when it is a package).
        parts = name.split(".")
        found = set()
        for i in range(len(parts) + 1):
            found |= package_imports(".".join(parts[:i]))
        if name in table:
            found |= named_paths(text_with_includes(table[name]))
        todo.extend(p for p in found if p not in done and (p in table or PACKAGE.joinpath(*p.split(".")).is_dir()))
    return sorted(n for n in done if n in table)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: module_deps.py <module>[,<module>...]")
    table = module_table()
    wanted = [w for w in re.split(r"[,;]", argv[1]) if w]
    unknown = [w for w in wanted if w not in table]
    if unknown:
        sys.exit("unknown module(s): " + ", ".join(unknown) + " (give dotted names below lumenor, e.g. backends.korvain)")
    print(",".join(closure(wanted, table)))


if __name__ == "__main__":
    main(sys.argv)
