#!/usr/bin/env python3
"""Keeps the C++ code blocks of README.md equal to the example programs they come from.

Every ```cpp block in the README follows a marker line

    <!-- snippet: examples/sync_computation/main.cpp computation -->

and must equal the lines of that file between the two lines that hold "//! [computation]",
with their common indentation removed. The examples are built and run by the tests, so
what the README shows compiles and works.

    check_readme_snippets.py [--update] [PROJECT_DIR]

exits 1 and names every block that differs (or has no marker); --update rewrites the
README's blocks from the examples instead.
"""
import pathlib
import re
import sys
import textwrap

MARKER = re.compile(r"^<!-- snippet: (\S+) (\S+) -->$")


def region(path, name):
    lines = path.read_text(encoding="utf-8").splitlines()
    tag = "//! [%s]" % name
    marks = [i for i, line in enumerate(lines) if line.strip() == tag]
    if len(marks) != 2:
        raise ValueError("%s: expected two lines '%s', found %d" % (path, tag, len(marks)))
    return textwrap.dedent("\n".join(lines[marks[0] + 1:marks[1]])).strip("\n").splitlines()


def main(argv):
    update = "--update" in argv
    args = [a for a in argv if a != "--update"]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    readme = root / "README.md"
    lines = readme.read_text(encoding="utf-8").splitlines()
    out, problems, i, blocks = [], [], 0, 0
    pending = None  # (file, name) of the last marker, until its block
    while i < len(lines):
        line = lines[i]
        match = MARKER.match(line)
        if match:
            pending = (match.group(1), match.group(2))
        if line.strip() == "```cpp":
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
            if end is None:
                problems.append("README.md:%d: unterminated code block" % (i + 1))
                break
            shown = lines[i + 1:end]
            if pending is None:
                problems.append("README.md:%d: C++ block without a snippet marker" % (i + 1))
                expected = shown
            else:
                try:
                    expected = region(root / pending[0], pending[1])
                except (OSError, ValueError) as error:
                    problems.append("README.md:%d: %s" % (i + 1, error))
                    expected = shown
                if expected != shown and not update:
                    problems.append("README.md:%d: block differs from %s [%s]" % (i + 1, pending[0], pending[1]))
            blocks += 1
            out.append(line)
            out.extend(expected)
            out.append(lines[end])
            pending = None
            i = end + 1
            continue
        if line.strip() and not match and pending is not None and not line.startswith("<!--"):
            problems.append("README.md:%d: snippet marker not followed by a ```cpp block" % (i + 1))
            pending = None
        out.append(line)
        i += 1
    if update:
        readme.write_text("\n".join(out) + "\n", encoding="utf-8")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        if not update:
            print("run docs/check_readme_snippets.py --update to take the blocks from the examples",
                  file=sys.stderr)
        return 1
    print("README.md: %d C++ blocks match the examples" % blocks)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
