"""The include-direction check of scripts/check_layers.py on small trees."""

import importlib.util
import os
import textwrap

import pytest

_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers.py")
_spec = importlib.util.spec_from_file_location("check_layers", _SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

LAYERS = """\
# Architecture

## Layers

Lowest first.

1. **Foundations**: `errors/`, `io/`
2. **Models**: `oci/`, `repository/docker/`
3. **Clients**: `registry/`
4. **Command line**: `cmd/`, `main.cpp`

## Where things go

1. not a layer: `registry/`
"""


def make_tree(root, files, doc=LAYERS):
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
        f.write(doc)
    for path, text in files.items():
        full = os.path.join(root, "src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(textwrap.dedent(text))


CLEAN = {
    "errors/error.h": "#include <stdexcept>\n",
    "io/io.h": '#include "errors/error.h"\n',
    "oci/manifest.h": '#include "io/io.h"\n#include "oci/index.h"\n',
    "oci/index.h": "",
    "repository/docker/docker.h": '#include "oci/manifest.h"\n',
    "registry/client.h": '#include "oci/manifest.h"\n#include "repository/docker/docker.h"\n',
    "cmd/tree.cpp": '#include "registry/client.h"\n#include "build_identity.h"\n',
    "main.cpp": '#include "cmd/tree.h"\n',
    "cmd/tree.h": "",
}


def test_a_tree_that_keeps_its_layers_passes(tmp_path):
    make_tree(str(tmp_path), CLEAN)
    assert check_layers.check(str(tmp_path)) == []
    assert check_layers.main(["check_layers.py", str(tmp_path)]) == 0


@pytest.mark.parametrize(
    "files,fault",
    [
        # The include this check was made for: a model reaching up into the client.
        ({"repository/docker/docker.h": '#include "registry/client.h"\n'},
         "src/repository/docker/docker.h:1: `repository/docker/` (layer 2, Models) "
         "includes registry/client.h (layer 3, Clients)"),
        # Angle brackets, spaces after '#', and a line further down are all found.
        ({"io/io.h": '#include "errors/error.h"\n#  include <oci/index.h>\n'},
         "src/io/io.h:2: `io/` (layer 1, Foundations) includes oci/index.h (layer 2, Models)"),
        # A folder the page does not list.
        ({"strutil/strutil.h": ""}, "src/strutil/: in no layer of docs/ARCHITECTURE.md"),
        # A file directly in src/ other than the listed one.
        ({"other.cpp": ""}, "src/other.cpp: in no layer of docs/ARCHITECTURE.md"),
    ],
)
def test_a_fault_is_reported(tmp_path, files, fault):
    make_tree(str(tmp_path), {**CLEAN, **files})
    assert fault in check_layers.check(str(tmp_path))
    assert check_layers.main(["check_layers.py", str(tmp_path)]) == 1


def test_the_page_and_the_tree_must_agree(tmp_path):
    doc = LAYERS.replace("`registry/`\n", "`registry/`, `publish/`\n", 1)
    doc = doc.replace("`oci/`, ", "`oci/`, `io/`, ")
    make_tree(str(tmp_path), CLEAN, doc)
    faults = check_layers.check(str(tmp_path))
    assert "docs/ARCHITECTURE.md: layer folder `publish/` holds no source under src/" in faults
    assert any("`io/` is listed in two layers" in f for f in faults)


def test_a_page_without_layers_fails(tmp_path):
    make_tree(str(tmp_path), CLEAN, "# Architecture\n\n## Where things go\n\n1. `io/`\n")
    faults = check_layers.check(str(tmp_path))
    assert any('no numbered list in a section "## Layers"' in f for f in faults)
