"""Type stubs for every extension module of the package, from the modules as built.

    python tools/stubs.py OUT_DIR                # writes OUT_DIR/lumenor/**/<module>.pyi and py.typed
    python tools/stubs.py OUT_DIR --check KEPT   # then exit 1 when the stubs under KEPT differ

nanobind's stub generator does the work; this file teaches it the kit's own objects: kit
functions and methods (their `__text_signature__`, and the parameter and result types that
the kit records in `__annotations__`), record fields and deferred fields (attributes), and
the interpreter-level bookkeeping of records that a stub does not declare.

Run it with the build's stage first on the import path (`PYTHONPATH=build/dev/stage`); the
Makefile's `make stubs` does so and writes the copies kept in src/lumenor.
"""

from __future__ import annotations

import argparse
import asyncio
import difflib
import importlib
import importlib.machinery
import inspect
import os
import sys
import types
import warnings
from pathlib import Path

os.environ.setdefault("NB_STUBGEN", "1")

from nanobind import stubgen  # noqa: E402

GENERATOR_TIME = Path(__file__).stat().st_mtime
KIT_CALLABLES = ("kit_function", "kit_method")
# What records carry for the interpreter and dataclasses.fields(), not for a reader or a checker.
RECORD_INTERNALS = {"__dataclass_params__", "__dataclass_fields__", "__match_args__", "__slots__",
                    "__signature__", "__weakref__", "__dict__"}


def is_coroutine_function(fn) -> bool:
    # 3.11's inspect knows only code flags; asyncio's test also reads the kit's marker
    return inspect.iscoroutinefunction(fn) or asyncio.iscoroutinefunction(fn)


def is_kit_callable(value: object) -> bool:
    tp = type(value)
    return tp.__module__ == "lumenor" and tp.__name__ in KIT_CALLABLES


class KitStubGen(stubgen.StubGen):
    def is_function(self, tp: type) -> bool:
        return super().is_function(tp) or (tp.__module__ == "lumenor" and tp.__name__ in KIT_CALLABLES)

    def put(self, value, name=None, parent=None):
        if isinstance(parent, type) and name in RECORD_INTERNALS:
            return
        if isinstance(parent, type) and name == "__hash__" and value is None:
            self.write_ln(f"__hash__: {self.bind('typing', 'ClassVar')}[None]  # type: ignore[assignment]\n")
            return
        if isinstance(parent, type) and self.is_attribute(value):
            self.write_ln(f"{name}: {self.field_type(parent, name)}")
            self.write("\n")
            return
        if (name and name.startswith("_") and not name.startswith("__") and isinstance(value, type)
                and value.__module__ == self.module.__name__):
            # a private class that public signatures name (a property's result): declared too
            keep, self.include_private = self.include_private, True
            try:
                super().put(value, name, parent)
            finally:
                self.include_private = keep
            return
        super().put(value, name, parent)

    @staticmethod
    def is_attribute(value: object) -> bool:
        tp = type(value)
        return isinstance(value, types.MemberDescriptorType) or (
            tp.__module__ == "lumenor" and tp.__name__ == "kit_deferred_field")

    def field_type(self, cls: type, name: str) -> str:
        fields = getattr(cls, "__dataclass_fields__", None) or {}
        field = fields.get(name)
        kind = getattr(field, "type", None)
        if isinstance(kind, type) and kind is not object:
            return self.type_str(kind)
        if isinstance(kind, str) and kind and kind != "object":
            return kind
        return self.bind("typing", "Any")

    def put_function(self, fn, name=None, parent=None):
        if name in ("__eq__", "__ne__") and isinstance(parent, type):
            # every comparison of the package follows the object protocol (NotImplemented for
            # another type), whatever its native signature shows
            self.write_ln(f"def {name}(self, other: object, /) -> bool: ...\n")
            return
        if not is_kit_callable(fn):
            return super().put_function(fn, name, parent)
        fn_module = getattr(fn, "__module__", None)
        fn_name = getattr(fn, "__name__", None)
        in_class = isinstance(parent, type)
        if in_class:
            # a method that another module attached to this class is declared in the class
            fn_name = name
        if name and fn_module and fn_module != self.module.__name__ and not in_class:
            self.put_value(fn, name)
            return
        if name and fn_name and name != fn_name:
            self.write_ln(f"{name} = {fn_name}\n")
            return
        name = name or fn_name
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            sig = None
        if sig is None:
            text = f"{name}(*args, **kwargs) -> {self.bind('typing', 'Any')}"
        else:
            text = name + self.signature_str(self.annotated(fn, sig))
        prefix = "async def " if is_coroutine_function(fn) else "def "
        # the API's own choice where a method takes what its base's does not (a scheduler's
        # step takes the metric)
        ignore = "  # type: ignore[override]" if in_class and self.overrides_differently(parent, name, fn) else ""
        doc = fn.__doc__
        if doc and self.include_docstrings:
            self.write_ln(prefix + text + ":" + ignore)
            self.depth += 1
            self.put_docstr(doc)
            self.depth -= 1
        else:
            self.write_ln(prefix + text + ": ..." + ignore)
        self.write("\n")

    @staticmethod
    def overrides_differently(cls: type, name: str, fn) -> bool:
        if name.startswith("__"):
            return False
        for base in cls.__mro__[1:]:
            if base is object or name not in vars(base):
                continue
            try:
                return inspect.signature(vars(base)[name]) != inspect.signature(fn)
            except (TypeError, ValueError):
                return False
        return False

    def annotated(self, fn, sig: inspect.Signature) -> inspect.Signature:
        """The text signature with the types the kit knows of the parameters and the result; a
        parameter whose default is None also takes None."""
        known = getattr(fn, "__annotations__", None) or {}
        params = []
        for p in sig.parameters.values():
            kind = known.get(p.name, p.annotation)
            if kind is not inspect.Parameter.empty:
                text = kind if isinstance(kind, str) else self.type_str(kind)
                if p.default is None and "None" not in text and text != "Any" and not text.endswith(".Any"):
                    text += " | None"
                p = p.replace(annotation=text)
            params.append(p)
        returns = known.get("return", sig.return_annotation)
        return sig.replace(parameters=params, return_annotation=returns)


def extension_modules(stage: Path) -> list[str]:
    """The public extension modules built into the stage (private ones, such as the kit's
    self-test, have no stub)."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in stage.glob("lumenor/**/*.so"):
        suffix = next(s for s in suffixes if path.name.endswith(s))
        parts = path.relative_to(stage).with_name(path.name[: -len(suffix)]).parts
        if not any(part.startswith("_") for part in parts):
            names.add(".".join(parts))
    return sorted(names)


def stub_text(name: str) -> str:
    module = importlib.import_module(name)
    gen = KitStubGen(module=module, include_docstrings=True, include_private=False, quiet=True)
    gen.put(module)
    return gen.get()


def module_file(stage: Path, name: str) -> Path:
    base = stage.joinpath(*name.split("."))
    return next(base.parent.glob(base.name + ".*.so"), base.with_suffix(".so"))


def write_stubs(stage: Path, out: Path, stale_only: bool = False, keep_going: bool = False) -> list[Path]:
    written = []
    for name in extension_modules(stage):
        target = out.joinpath(*name.split(".")).with_suffix(".pyi")
        if stale_only and target.exists() and \
                target.stat().st_mtime >= max(module_file(stage, name).stat().st_mtime, GENERATOR_TIME):
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        try:
            text = stub_text(name)
        except Exception as exc:
            if not keep_going:
                raise
            print(f"stubs: no stub for {name}: {type(exc).__name__}: {exc}", file=sys.stderr)
            continue
        if not target.exists() or target.read_text(encoding="utf-8") != text:
            target.write_text(text, encoding="utf-8")
        else:
            target.touch()
        written.append(target)
    marker = out / "lumenor" / "py.typed"
    if not marker.exists():
        marker.write_text("", encoding="utf-8")
    return written


def differences(kept: Path, made: Path) -> list[str]:
    """The unified diff of every stub in `made` against the copy under `kept`."""
    lines = []
    for path in sorted(made.glob("lumenor/**/*.pyi")):
        rel = path.relative_to(made)
        other = kept / rel
        old = other.read_text(encoding="utf-8").splitlines(True) if other.exists() else []
        new = path.read_text(encoding="utf-8").splitlines(True)
        lines += difflib.unified_diff(old, new, str(other), str(path))
    made_names = {p.relative_to(made) for p in made.glob("lumenor/**/*.pyi")}
    for path in sorted(kept.glob("lumenor/**/*.pyi")):
        if path.relative_to(kept) not in made_names:
            lines.append(f"{path}: no module of this name is built\n")
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path, help="folder that receives lumenor/**/*.pyi")
    parser.add_argument("--stage", type=Path, help="the build's stage (default: the lumenor on the path)")
    parser.add_argument("--stale-only", action="store_true",
                        help="write only the stubs of modules built after their stub")
    parser.add_argument("--keep-going", action="store_true",
                        help="report a module that fails to import and go on with the others")
    parser.add_argument("--check", type=Path, metavar="KEPT",
                        help="after writing, compare with the stubs kept under KEPT")
    opts = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    if opts.stage is None:
        import lumenor
        # the package's __init__.py is a link into the sources: its unresolved path is the stage's
        opts.stage = Path(os.path.dirname(os.path.abspath(lumenor.__file__))).parent
    sys.path.insert(0, str(opts.stage))
    write_stubs(opts.stage, opts.out, opts.stale_only, opts.keep_going)
    if opts.check is not None:
        diff = differences(opts.check, opts.out)
        if diff:
            sys.stdout.writelines(diff)
            print("the kept stubs differ from the modules as built: run `make stubs`", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
