#!/usr/bin/env python3
"""handbook_blocks.py KIND FOLDER PAGE...: the blocks of the pages meant to
be run or written, in order. A command block marked ```sh KIND (run, root,
install) becomes FOLDER/NNN.sh, with the exit status it must end with
(```sh KIND exit=N, else 0) in NNN.exit and, when a ```text output block
follows it, its standard output in NNN.out. For run, a file the reader
writes, ```LANG file=NAME, becomes NNN.file with its name in NNN.name. The
pages' /opt/lic/ is the folder the blocks run in. An output block with no
command block before it is a mistake of the page: exit status 1.

handbook_blocks.py file NAME PAGE...: the body of the file block NAME on
standard output, the pages' /opt/lic/ kept; exit status 1 when no page has
one, so that a test reading it fails when the page loses it."""
import re
import sys

kind, folder, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
n = 0
for page in pages:
    lines = open(page).read().split("\n")
    i, last = 0, None  # the block an output block belongs to; 0: another kind's
    while i < len(lines):
        m = re.fullmatch(r"```(?:sh (\w+)(?: exit=(\d+))?|text output|\w+ file=([\w.-]+))", lines[i])
        if not m:
            i += 1
            continue
        end = lines.index("```", i + 1)
        body = "\n".join(lines[i + 1:end]) + "\n"
        if kind == "file":
            if m.group(3) == folder:
                sys.stdout.write(body)
                sys.exit(0)
        elif m.group(3):
            if kind == "run":
                n += 1
                open("%s/%03d.file" % (folder, n), "w").write(body.replace("/opt/lic/", ""))
                open("%s/%03d.name" % (folder, n), "w").write(m.group(3))
            last = 0
        elif m.group(1) == kind:
            n += 1
            open("%s/%03d.sh" % (folder, n), "w").write(body.replace("/opt/lic/", ""))
            open("%s/%03d.exit" % (folder, n), "w").write(m.group(2) or "0")
            last = n
        elif m.group(1):
            last = 0
        elif last is None:
            sys.exit("%s:%d: an output block with no command block before it" % (page, i + 1))
        else:
            if last:
                open("%s/%03d.out" % (folder, last), "w").write(body)
            last = None
        i = end + 1
if kind == "file":
    sys.exit("no page has a block file=%s" % folder)
