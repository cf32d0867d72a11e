#!/usr/bin/env python3
"""The layering check against a copy of the tree with one fault planted in it: each must be
reported, and the unchanged copy must pass. Runs with the tests (ctest: layering_plants).

    scripts/check_layering_test.py [ROOT]
"""

import shutil
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else HERE.parent).resolve()

# The check is a script without a .py suffix: load it as a module.
_loader = SourceFileLoader("check_layering", str(HERE / "check-layering"))
layering = module_from_spec(spec_from_loader("check_layering", _loader))
_loader.exec_module(layering)

KEPT = {".h", ".hpp", ".cpp", ".cc"}


def copy_tree(to):
    """The sources and CMakeLists.txt of every scanned folder, nothing else (no fuzz seeds)."""

    def ignored(folder, names):
        return [n for n in names if not (Path(folder, n).is_dir() or Path(n).suffix in KEPT or n == "CMakeLists.txt")]

    for top in layering.SCANNED:
        shutil.copytree(ROOT / top, to / top, ignore=ignored)


def plant_line(path, line):
    """Adds `line` after the first line of `path`."""
    text = path.read_text(encoding="utf-8").split("\n", 1)
    path.write_text(text[0] + "\n" + line + "\n" + text[1], encoding="utf-8")


def replace_text(path, old, new):
    text = path.read_text(encoding="utf-8")
    assert old in text, f"{path}: {old!r}"
    path.write_text(text.replace(old, new, 1), encoding="utf-8")


class Plants(unittest.TestCase):
    # One copy of the tree serves every case, each planted file restored after its case: copies
    # of the whole tree per case made the run slow on a busy disk.
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="velk-layering-")
        cls.root = Path(cls.scratch.name)
        copy_tree(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        saved_uses = {f: list(u) for f, u in layering.USES.items()}
        self.addCleanup(lambda: (layering.USES.clear(), layering.USES.update(saved_uses)))

    def faults(self):
        return layering.check(self.root)

    def faults_with(self, file, line):
        """The faults of the tree with `line` planted in `file`; the file is restored after."""
        return self.faults_after(file, lambda path: plant_line(path, line))

    def faults_replacing(self, file, old, new):
        """The faults of the tree with `old` replaced by `new` in `file`; the file is restored after."""
        return self.faults_after(file, lambda path: replace_text(path, old, new))

    def faults_after(self, file, change):
        path = self.root / file
        before = path.read_text(encoding="utf-8")
        change(path)
        try:
            return self.faults()
        finally:
            path.write_text(before, encoding="utf-8")

    def test_unchanged_tree_passes(self):
        self.assertEqual(self.faults(), [])

    def test_planted_includes_are_reported(self):
        cases = [
            ("angle-bracket include of cloud in foundation", "src/daemon/foundation/text.cpp",
             "#include <daemon/cloud/cloud_bridge_state.h>",
             "src/daemon/foundation/text.cpp:2: #include <daemon/cloud/cloud_bridge_state.h>: "
             "foundation may not use cloud"),
            ("cloud in a production file of the tunnel", "src/tunnel/wire/protocol.cpp",
             '#include "daemon/cloud/cloud_endpoints.h"',
             'src/tunnel/wire/protocol.cpp:2: #include "daemon/cloud/cloud_endpoints.h": '
             "tunnel/wire may not use cloud (only its tests may)"),
            ("a lower room of the tunnel using a higher one", "src/tunnel/wire/frame_buffers.cpp",
             '#include "tunnel/connection/connection.h"',
             'src/tunnel/wire/frame_buffers.cpp:2: #include "tunnel/connection/connection.h": '
             "tunnel/wire may not use tunnel/connection (only its tests may)"),
            ("a room of the tunnel using the publisher above the rooms", "src/tunnel/local_server/static_site.cpp",
             '#include "tunnel/publisher.h"',
             'src/tunnel/local_server/static_site.cpp:2: #include "tunnel/publisher.h": '
             "tunnel/local_server may not use tunnel (only its tests may)"),
            ("angle-bracket include of the fakes in production code", "src/daemon/jobs/job_pass.cpp",
             "#include <testing/temp_dir.h>",
             "src/daemon/jobs/job_pass.cpp:2: #include <testing/temp_dir.h>: testing is for tests only"),
            ("angle-bracket include of a header that does not exist", "src/daemon/cloud/cloud_endpoints.cpp",
             "#include <daemon/cloud/nowhere.h>",
             "src/daemon/cloud/cloud_endpoints.cpp:2: #include <daemon/cloud/nowhere.h>: no such file"),
        ]
        for name, file, line, fault in cases:
            with self.subTest(name):
                self.assertEqual(self.faults_with(file, line), [fault])

    def test_tunnel_tests_may_use_cloud(self):
        self.assertEqual(self.faults_with("src/tunnel/wire/protocol_test.cpp", '#include "daemon/cloud/cloud_endpoints.h"'),
                         [])

    def test_a_rooms_tests_may_use_the_rooms_above_it(self):
        self.assertEqual(self.faults_with("src/tunnel/wire/protocol_test.cpp", '#include "tunnel/publisher.h"'), [])

    def test_system_headers_in_angle_brackets_are_not_project_includes(self):
        self.assertEqual(self.faults_with("src/daemon/foundation/text.cpp", "#include <boost/asio.hpp>"), [])

    def test_unused_row_is_reported(self):
        layering.USES["sync"].append("apps")
        self.assertEqual(self.faults(), ["layering table: sync uses apps, but no include of sync outside its tests does"])

    def test_unneeded_deps_are_reported(self):
        self.assertEqual(self.faults_replacing("src/daemon/core/CMakeLists.txt", "velk_apps velk_sync",
                                               "velk_apps velk_sync velk_mcp"), [
            "src/daemon/core/CMakeLists.txt: DEPS velk_mcp: no include of core outside its tests uses mcp",
        ])

    def test_deps_of_a_test_only_use_are_reported(self):
        self.assertEqual(self.faults_replacing("src/tunnel/CMakeLists.txt", "DEPS velk_common",
                                               "DEPS velk_common velk_cloud"),
                         ["src/tunnel/CMakeLists.txt: DEPS velk_cloud: tunnel may not use cloud"])


if __name__ == "__main__":
    unittest.main()
