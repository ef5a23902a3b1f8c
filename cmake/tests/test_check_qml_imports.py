"""The module dependency check against a fixture module, Glimmora.Fixture,
whose QML imports Glimmora.Media and Glimmora.Gallery and loads the
postcard's page, and whose C++ loads the selfie's and a camera page."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check_qml_imports.py")
FIXTURE = os.path.join(HERE, "qml-imports")
FILES = [os.path.join(FIXTURE, name) for name in ("FixturePage.qml", "FixtureView.cpp.in")]
USED = ["Glimmora.Media", "Glimmora.Gallery", "Glimmora.Postcard", "Glimmora.Selfie", "Glimmora.Media.Camera"]


def run_check(declared):
    with tempfile.TemporaryDirectory() as folder:
        inputs = os.path.join(folder, "inputs.txt")
        stamp = os.path.join(folder, "stamp")
        with open(inputs, "w", encoding="utf-8") as f:
            f.write(f"module Glimmora.Fixture\ntarget glimmora_fixture\nroot {FIXTURE}\n")
            f.writelines(f"declared {uri}\n" for uri in declared)
            f.writelines(f"file {path}\n" for path in FILES)
        result = subprocess.run([sys.executable, CHECK, inputs, stamp], capture_output=True, text=True)
        return result, os.path.exists(stamp)


class CheckQmlImports(unittest.TestCase):
    def test_every_use_declared_passes(self):
        result, stamped = run_check(USED)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stamped)

    def test_each_undeclared_use_is_named_with_file_and_line(self):
        result, stamped = run_check(["Glimmora.Media"])
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(stamped)
        problems = sorted(line.strip() for line in result.stderr.splitlines() if "does not declare" in line)
        self.assertEqual(problems, [
            "FixturePage.qml:3: imports Glimmora.Gallery, which glimmora_fixture (Glimmora.Fixture) does not declare",
            "FixturePage.qml:8: loads a page of Glimmora.Postcard, which glimmora_fixture (Glimmora.Fixture) "
            "does not declare",
            "FixtureView.cpp.in:6: loads a page of Glimmora.Selfie, which glimmora_fixture (Glimmora.Fixture) "
            "does not declare",
            "FixtureView.cpp.in:7: loads a page of Glimmora.Media.Camera, which glimmora_fixture "
            "(Glimmora.Fixture) does not declare",
        ])
        self.assertIn("DEPENDENCIES of qt_add_qml_module(glimmora_fixture ...)", result.stderr)

    def test_one_missing_dependency_is_enough_to_fail(self):
        for missing in USED:
            with self.subTest(missing=missing):
                result, stamped = run_check([uri for uri in USED if uri != missing])
                self.assertNotEqual(result.returncode, 0)
                self.assertFalse(stamped)
                self.assertIn(f" {missing}, which", result.stderr)


if __name__ == "__main__":
    unittest.main()
