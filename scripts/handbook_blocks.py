#!/usr/bin/env python3
"""handbook_blocks.py KIND FOLDER PAGE...: the command blocks of the pages
marked ```sh KIND (run, root), in order, as FOLDER/NNN.sh, with the exit
status each must end with (```sh KIND exit=N, else 0) in NNN.exit and, when
a ```text output block follows it, its standard output in NNN.out. The
pages' /opt/lic/ is the folder the blocks run in. An output block with no
command block before it is a mistake of the page: exit status 1."""
import re
import sys

kind, folder, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
n = 0
for page in pages:
    lines = open(page).read().split("\n")
    i, last = 0, None  # the block an output block belongs to; 0: another kind's
    while i < len(lines):
        m = re.fullmatch(r"```(?:sh (\w+)(?: exit=(\d+))?|text output)", lines[i])
        if not m:
            i += 1
            continue
        end = lines.index("```", i + 1)
        body = "\n".join(lines[i + 1:end]) + "\n"
        if m.group(1) == kind:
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
