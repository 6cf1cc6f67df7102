#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""check_docs.py against a small tree: a sound tree passes, and each fault is reported on its line."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_docs.py")

SOUND = {
    "CMakeLists.txt": "project(zel VERSION 2.3.4 LANGUAGES C)\n",
    "README.md": "# zel\n\nSee [the API](docs/api.md#zel_query-what-a-call-will-do),\n"
                 "[building](docs/building.md),\n"
                 "[the layout](CONTRIBUTING.md#layout) and [here](#quick-start).\n\n## Quick start\n\n"
                 "```sh\n# a comment, not a heading; [not](a-link.md)\n```\n",
    "CHANGELOG.md": "# Changelog\n\n## [Unreleased]\n\n## [2.3.4] - 2026-01-01\n",
    "CONTRIBUTING.md": "# Contributing\n\n## Layout\n\n| folder | contents |\n|---|---|\n"
                       "| `docs/` | pages |\n| `src/` | library |\n| `src/core/` | core |\n",
    "docs/api.md": "# API\n\n## `ZEL_query`: what a call will do\n\n## Repeat\n\n## Repeat\n\n"
                   "[second](#repeat-1), [back](../README.md#zel), `[code](nowhere.md)`\n"
                   "`src/core/a.c`, `src/core/`, `src/*.c`, `src/<name>.c`, `build/x`, `docs/api.md#api`\n",
    "docs/building.md": "# Building\n\n![picture](pic.jpg) and [web](https://example.org/x#y)\n",
    "docs/pic.jpg": "",
    "src/core/a.c": "",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckDocs(unittest.TestCase):
    def test_sound_tree_passes(self):
        status, out = run(SOUND)
        self.assertEqual(status, 0, out)
        self.assertIn("0 faults", out)

    def test_each_fault_reported(self):
        cases = [
            ("missing file", "docs/api.md", "\n[gone](gone.md)\n", "docs/api.md:12: gone.md: no such file"),
            ("missing anchor", "README.md", "\n[x](docs/api.md#zel_query)\n",
             "README.md:13: docs/api.md#zel_query: docs/api.md has no heading with the anchor #zel_query"),
            ("third repeat", "docs/api.md", "\n[x](#repeat-2)\n", "has no heading with the anchor #repeat-2"),
            ("own anchor", "docs/building.md", "\n[x](#nothing)\n", "docs/building.md:5: #nothing:"),
            ("anchor into a picture", "docs/building.md", "\n[x](pic.jpg#top)\n", "not a Markdown page"),
            ("outside the tree", "docs/api.md", "\n[x](../../etc.md)\n", "leaves the source tree"),
            ("reference definition", "docs/api.md", "\n[ref]: missing.md\n", "missing.md: no such file"),
            ("README too long", "README.md", "\n" * 250, "README.md: 261 lines, more than 250"),
            ("path in backticks", "docs/building.md", "\nsee `src/core/b.c`\n",
             "docs/building.md:5: `src/core/b.c`: no such file or folder in the tree"),
            ("folder not in the layout", "tools/cli/main.c", "", "the layout table does not name tools/"),
            ("subfolder not in the layout", "src/extra/b.c", "", "does not name src/extra/"),
            ("layout names a missing folder", "CONTRIBUTING.md", "| `bench/` | benchmarks |\n",
             "the layout table names bench/, which the tree does not hold"),
        ]
        for name, path, added, expected in cases:
            with self.subTest(name):
                files = dict(SOUND)
                files[path] = files.get(path, "") + added
                status, out = run(files)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_changelog_sections(self):
        for name, text, expected in [
            ("no Unreleased", "## [2.3.4] - 2026-01-01\n", "no \"## [Unreleased]\" section"),
            ("version not listed", "## [Unreleased]\n\n## [2.3.3] - 2025-01-01\n",
             "no \"## [2.3.4]\" section"),
        ]:
            with self.subTest(name):
                status, out = run(dict(SOUND, **{"CHANGELOG.md": text}))
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
