#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that the Markdown documentation holds together.

    check_docs.py SOURCE_DIR

- Every relative link and image in README.md, CHANGELOG.md, CONTRIBUTING.md and docs/*.md points at a
  file or folder that exists, and every #anchor at a heading of the page it names, with the anchors
  GitHub makes: the heading's text in lower case, formatting marks and punctuation other than `-`
  and `_` dropped, spaces made hyphens, and -1, -2, ... after repeats.
- A path of the source tree written in backticks (`docs/cups.md`, `scripts/stage-fuzz.sh`: one that starts
  with a top-level folder of the tree) names a file or folder that exists, unless it holds a wildcard
  or a placeholder (`*`, `<...>`, `{...}`, `...`).
- The layout table of CONTRIBUTING.md names every top-level folder of the tree and every folder
  directly under src/ and tools/, and nothing that does not exist. The tree is what git tracks when
  SOURCE_DIR is a git checkout, and otherwise the folders on disk.
- README.md stays a front page: at most README_LINES lines, the reference living in docs/.
- CHANGELOG.md has an "Unreleased" section and one for the version that project() in CMakeLists.txt
  gives.

Each fault is one line, "file:line: what"; the exit status is 1 when there was any.
"""
import os
import re
import subprocess
import sys

PAGES_AT_TOP = ["README.md", "CHANGELOG.md", "CONTRIBUTING.md"]
README_LINES = 250

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
# [text](target) and ![alt](target); the text may hold one level of brackets.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(\s|$)")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks."""
    fenced = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if m:
            if fenced is None:
                fenced = m.group(1)
            elif m.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading's text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.strip().lower()
    return "".join(c for c in text if c.isalnum() or c in "-_ ").replace(" ", "-")


def anchors(text):
    found = set()
    seen = {}
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        for name in HTML_ANCHOR.findall(line):
            found.add(name)
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check_links(root, page, faults, anchor_cache, top_folders):
    text = read(os.path.join(root, page))
    here = os.path.dirname(page)
    for number, line in prose_lines(text):
        for _, span in CODE_SPAN.findall(line):
            path = span.strip().split("#")[0].rstrip("/")
            placeholder = re.search(r"[\s*<>{}$]|\.\.\.", path)
            in_tree = "/" in path and path.split("/")[0] in top_folders
            if in_tree and not placeholder and not os.path.exists(os.path.join(root, path)):
                faults.append("%s:%d: `%s`: no such file or folder in the tree" % (page, number, span))
        bare = CODE_SPAN.sub("", line)
        targets = INLINE_LINK.findall(bare)
        m = REFERENCE_DEF.match(bare)
        if m:
            targets.append(m.group(1))
        for target in targets:
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(here, path)) if path else page
            where = "%s:%d" % (page, number)
            if resolved.startswith(".."):
                faults.append("%s: %s leaves the source tree" % (where, target))
                continue
            full = os.path.join(root, resolved)
            if not os.path.exists(full):
                faults.append("%s: %s: no such file or folder" % (where, target))
                continue
            if not fragment:
                continue
            if not resolved.endswith(".md") or os.path.isdir(full):
                faults.append("%s: %s: an anchor into a file that is not a Markdown page" % (where, target))
                continue
            if resolved not in anchor_cache:
                anchor_cache[resolved] = anchors(read(full))
            if fragment not in anchor_cache[resolved]:
                faults.append("%s: %s: %s has no heading with the anchor #%s"
                              % (where, target, resolved, fragment))


def tree_folders(root):
    """Every folder holding a file of the tree, relative to root."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True)
        files = [f for f in listed.stdout.decode("utf-8", "replace").split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
    if not files:
        for top, dirs, names in os.walk(root):
            rel = os.path.relpath(top, root)
            skipped = ("build", "out") if rel == "." else ()
            dirs[:] = [d for d in dirs if d != ".git" and d not in skipped]
            files.extend(os.path.normpath(os.path.join(rel, n)) for n in names)
    folders = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    return folders


def check_layout(root, faults):
    page = "CONTRIBUTING.md"
    text = read(os.path.join(root, page))
    named = {}
    in_layout = False
    for number, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            in_layout = slug(m.group(2)) == "layout"
            continue
        if in_layout and line.startswith("|"):
            first = line.strip("|").split("|")[0]
            for name in re.findall(r"`([^`]+)/`", first):
                named[name.strip("/")] = number
    if not named:
        faults.append("%s: no layout table (a section \"Layout\" whose rows start with `folder/`)" % page)
        return
    folders = tree_folders(root)
    wanted = {f for f in folders if "/" not in f and not f.startswith(".")}
    wanted |= {f for f in folders if f.count("/") == 1 and f.split("/")[0] in ("src", "tools")}
    for folder in sorted(wanted - set(named)):
        faults.append("%s: the layout table does not name %s/" % (page, folder))
    for folder, number in sorted(named.items()):
        if folder not in folders:
            faults.append("%s:%d: the layout table names %s/, which the tree does not hold"
                          % (page, number, folder))


def check_changelog(root, faults):
    page = "CHANGELOG.md"
    m = re.search(r"project\(\s*zel\s+VERSION\s+([0-9.]+)", read(os.path.join(root, "CMakeLists.txt")))
    version = m.group(1) if m else None
    sections = {}
    for number, line in prose_lines(read(os.path.join(root, page))):
        h = re.match(r"^## \[([^\]]+)\]", line)
        if h:
            sections[h.group(1)] = number
    if "Unreleased" not in sections:
        faults.append("%s: no \"## [Unreleased]\" section" % page)
    if version and version not in sections:
        faults.append("%s: no \"## [%s]\" section for the version of CMakeLists.txt" % (page, version))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: check_docs.py SOURCE_DIR\n")
        return 2
    root = os.path.abspath(sys.argv[1])
    docs = sorted("docs/" + n for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    faults = []
    anchor_cache = {}
    pages = PAGES_AT_TOP + docs
    top_folders = {f for f in tree_folders(root) if "/" not in f}
    for page in pages:
        if not os.path.exists(os.path.join(root, page)):
            faults.append("%s: missing" % page)
            continue
        check_links(root, page, faults, anchor_cache, top_folders)
    readme = os.path.join(root, "README.md")
    if os.path.exists(readme):
        lines = read(readme).count("\n")
        if lines > README_LINES:
            faults.append("README.md: %d lines, more than %d: a front end gets a short section there and "
                          "its reference a page in docs/" % (lines, README_LINES))
    if os.path.exists(os.path.join(root, "CONTRIBUTING.md")):
        check_layout(root, faults)
    if os.path.exists(os.path.join(root, "CHANGELOG.md")):
        check_changelog(root, faults)
    for fault in faults:
        print(fault)
    print("%d pages checked, %d faults" % (len(pages), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
