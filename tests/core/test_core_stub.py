"""The type stub of _vantrel_core against the module itself: the same classes and members in
the same order and of the same kind, the same parameter names, defaults and positional-only
parameters, and the same result types, as read from the signatures that the binding library
writes into the docstrings."""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import _vantrel_core as vc

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "bindings" / "_vantrel_core.pyi"


def is_public(name):
    return not name.startswith("_") or name == "__init__"


def function_node(source):
    """The ast node of a one-line signature written as a def."""
    return ast.parse(f"def {source}: ...").body[0]


def normalised(annotation):
    """Type text with module prefixes dropped, so that the docstrings' fully qualified names
    compare with the stub's imported ones."""
    if annotation is None:
        return None
    text = ast.unparse(annotation)
    return re.sub(r"\b(numpy\.typing\.|_vantrel_core\.|typing\.|numpy\.|np\.)", "", text)


def parameters(node):
    """(name or None for positional-only, default or a marker for required) per parameter
    after self, with the result type."""
    args = node.args
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if arg.arg == "self":
            continue
        name = None if i < len(args.posonlyargs) else arg.arg
        params.append((name, "required" if default is None else ast.literal_eval(default)))
    return params, normalised(node.returns)


def stub_members():
    """{class: [(member, kind, parameters, result type)]} from the stub, in its order."""
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = []
            for item in node.body:
                assert isinstance(item, ast.FunctionDef), ast.dump(item)
                decorators = [ast.unparse(d) for d in item.decorator_list]
                kind = decorators[0] if decorators else "method"
                params, result = parameters(item)
                members.append((item.name, kind, params if kind != "property" else [], result))
            classes[node.name] = members
    return classes


def module_members(cls):
    """The same list for a class of the module, from its attributes and docstrings."""
    members = []
    for name, value in vars(cls).items():
        if not is_public(name):
            continue
        if isinstance(value, property):
            signature = value.fget.__doc__.strip().splitlines()[0]
            _, result = parameters(function_node("getter" + signature))
            members.append((name, "property", [], result))
            continue
        kind = "staticmethod" if isinstance(value, staticmethod) else "method"
        function = getattr(cls, name)
        signature = function.__doc__.strip().splitlines()[0]
        params, result = parameters(function_node(signature))
        # The binding library names a parameter registered without a name argN, and such a
        # parameter can only be passed by position.
        params = [(None if re.fullmatch(r"arg\d+", p) else p, default) for p, default in params]
        members.append((name, kind, params, result))
    return members


def test_stub_declares_exactly_the_module_classes():
    public = sorted(name for name in vars(vc) if not name.startswith("_"))
    assert sorted(stub_members()) == public == ["VantrelClassifierCore", "VantrelRegressorCore"]


@pytest.mark.parametrize("name", ["VantrelClassifierCore", "VantrelRegressorCore"])
def test_stub_members_match_the_module(name):
    stub = stub_members()[name]
    module = module_members(getattr(vc, name))
    assert [m[:2] for m in stub] == [m[:2] for m in module]
    for stub_member, module_member in zip(stub, module):
        assert stub_member == module_member, stub_member[0]


def test_parsed_signatures_hold_what_the_module_accepts():
    # Guards the parsing above: it reads the defaults the constructor really has, and
    # from_bytes really refuses its argument by keyword.
    members = dict((m[0], m) for m in module_members(vc.VantrelClassifierCore))
    assert dict(members["__init__"][2])["split_mode"] == "hybrid_sampled"
    assert members["from_bytes"][2] == [(None, "required")]
    assert members["predict_proba"][3] == "NDArray[float64]"
    with pytest.raises(TypeError):
        vc.VantrelClassifierCore.from_bytes(data=vc.VantrelClassifierCore().to_bytes())


def test_stub_passes_mypy_strict():
    pytest.importorskip("mypy")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(STUB)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
