#!/usr/bin/env python3
"""scripts/check-layers on small source trees made in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers")

# The folders of every tree: each library and what it links.
BASE = {
    "platform": "tovrel_library(tovrel_platform)\n"
                "target_link_libraries(tovrel_platform PUBLIC Threads::Threads PRIVATE fmt::fmt)\n",
    "updater": "tovrel_library(tovrel_updater)\n"
               "target_link_libraries(tovrel_updater PUBLIC tovrel_platform)\n",
    "settings": "tovrel_library(tovrel_settings)\n"
                "# target_link_libraries(tovrel_settings PUBLIC tovrel_session)\n"
                "target_link_libraries(tovrel_settings PUBLIC tovrel_platform\n"
                "                      PRIVATE tovrel_updater fmt::fmt)\n",
    "session": "tovrel_library(tovrel_session)\n"
               "target_link_libraries(tovrel_session tovrel_settings)\n",
}
# Every tree's files; a case adds its own.
BASE_FILES = {
    "platform/Clock.h": "#pragma once\n#include <cstdint>\n",
    "updater/Updater.h": '#pragma once\n#include "platform/Clock.h"\n',
    "settings/Ini.cpp": '#include "settings/Ini.h"\n#include "updater/Updater.h"\n',
    "settings/Ini.h": '#pragma once\n#include "platform/Clock.h"\n',
    # tovrel_settings links the platform PUBLIC, so the session reaches it.
    "session/Page.h": '#pragma once\n#include "settings/Ini.h"\n#include "platform/Clock.h"\n'
                      '#include "SessionFakes.h"\n#include <fmt/format.h>\n',
}

CASES = [
    # (name, extra files, replaced CMakeLists, expected faults as (file, text))
    ("clean tree", {}, {}, []),
    ("platform includes a session header",
     {"platform/Files_posix.cpp": '#include "platform/Clock.h"\n  #  include "session/Page.h"\n'},
     {}, [("src/platform/Files_posix.cpp:2", '#  include "session/Page.h"')]),
    ("a private link is not passed on",
     {"session/Check.cpp": '#include "updater/Updater.h"\n'},
     {}, [("src/session/Check.cpp:1", '#include "updater/Updater.h"')]),
    ("a link in a comment is no link",
     {"settings/Back.cpp": '#include "session/Page.h"\n'},
     {}, [("src/settings/Back.cpp:1", '#include "session/Page.h"')]),
    ("a link that nothing includes",
     {}, {"session": "tovrel_library(tovrel_session)\n"
                     "target_link_libraries(tovrel_session PUBLIC tovrel_settings tovrel_updater)\n"},
     [("src/session/CMakeLists.txt", "links tovrel_updater but includes none of src/updater/")]),
]


def make_tree(root, cmake, files):
    for folder, text in cmake.items():
        os.makedirs(os.path.join(root, "src", folder), exist_ok=True)
        with open(os.path.join(root, "src", folder, "CMakeLists.txt"), "w") as f:
            f.write(text)
    for name, text in files.items():
        with open(os.path.join(root, "src", name), "w") as f:
            f.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, cmake, faults in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, {**BASE, **cmake}, {**BASE_FILES, **files})
                run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True,
                                     text=True)
                self.assertEqual(run.returncode, 1 if faults else 0, run.stderr)
                lines = [line for line in run.stderr.splitlines()
                         if not line.startswith("check-layers:")]
                self.assertEqual(len(lines), len(faults), run.stderr)
                for (where, text), line in zip(faults, lines):
                    self.assertTrue(line.startswith(where + ":"), line)
                    self.assertIn(text, line)


if __name__ == "__main__":
    unittest.main()
