"""Reads the examples out of the documentation, so the end-to-end tests can
send each one to the real server and hold its reply to the documented one.

An example is a fenced code block whose info string names its kind, for
instance a block opened with ```jsonrpc-example (the first word of the info
string; words after it are ignored): the text between the fences
belongs to the test that knows that kind. Blocks of other kinds (plain
```json, ```sh) are prose and are not run."""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The kind is the info string's first word; what follows it is the block's own.
FENCE = re.compile(r"^```(\S*)(?:\s.*)?$")


def fenced_blocks(relative_path, kind):
    """Every block of the given kind in a file under the project root, in
    order, as (line number of the opening fence, text between the fences)."""
    blocks = []
    with open(os.path.join(ROOT, relative_path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    opened = None
    body = []
    for number, line in enumerate(lines, start=1):
        match = FENCE.match(line)
        if opened is None:
            if match:
                opened = (number, match.group(1))
                body = []
        elif match and not match.group(1):
            if opened[1] == kind:
                blocks.append((opened[0], "\n".join(body)))
            opened = None
        else:
            body.append(line)
    if opened is not None:
        raise ValueError(f"{relative_path}:{opened[0]}: a code block is never closed")
    return blocks
