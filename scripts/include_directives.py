"""The include directives of a C++ file, read the way g++ reads them.

Before it looks for directives the compiler joins lines split by a backslash
(even with blanks before the line break), replaces each comment by a space,
and reads string, character and raw string literals whole; `%:` is another
spelling of `#`. So `/**/#include`, `#/**/include`, `#inc\\` + line break +
`lude` and `%:include` are all includes, and a `#include` inside a comment or
a literal is none. These functions follow the same steps, in every
conditional branch (the check does not know which ones a build takes).

Where the compiler's reading turns on something these functions do not model
(a byte outside ASCII or a backslash in code, a splice inside a raw string,
a comment or raw string that never ends, a header name that a skipped branch
would read differently, a trigraph where the build reads trigraphs), they stop
and say so rather than guess: what they return is then incomplete, and the
caller refuses the file.
"""
import bisect
import re

SPLICE = re.compile(r"\\[ \t\f\v\0]*\n")
COMMENT = r"/\*[^*]*\*+(?:[^/*][^*]*\*+)*/"
# What may stand between the tokens of a directive: blanks and comments, even
# comments that run over several lines.
GAP = rf"(?:[ \t\f\v]|{COMMENT})*"
NAME_CHAR = r"[A-Za-z0-9_$]"
# A directive starts with the first token of a line: `#` or `%:`, but not the
# pasting operator `##` (`%:%:`).
DIRECTIVE = re.compile(rf"{GAP}(?:#(?!#)|%:(?!%:)){GAP}([A-Za-z_$]{NAME_CHAR}*)?")
# A header unit's import (C++20 modules) names a header as an include does.
MODULE_IMPORT = re.compile(rf"{GAP}(?:export(?!{NAME_CHAR}){GAP})?import(?!{NAME_CHAR})")
HEADER_NAME = re.compile(rf"{GAP}(?:\"([^\"\n]*)\"|<([^>\n]*)>)")
HAS_INCLUDE_ARGUMENT = re.compile(rf"{GAP}\({GAP}<([^>\n]*)>")
RAW_DELIMITER = re.compile(r"([!-'*-\[\]-~]{0,16})\(")
RAW_PREFIX = re.compile(r'(?:u8|[uUL])?R"')
INCLUDES = ("include", "include_next", "import")
# With -trigraphs the compiler first replaces each of these by one character
# (`??=` is `#`, `??/` a backslash that may splice lines).
TRIGRAPH = re.compile(r"\?\?[=/'()!<>-]")

# Everything that can neither start a comment, a literal or a line nor be a
# character these functions refuse, consumed a run at a time. Names and
# numbers are read whole so that an apostrophe inside a number (1'000) is not
# taken for a character literal and `R"` ends a raw string's prefix only when
# it starts a name.
_RAW_PREFIX = r'(?:u8|[uUL])?R"'
_NAME = rf"(?!{_RAW_PREFIX}|__has_include(?:_next)?(?!{NAME_CHAR}))[A-Za-z_$]{NAME_CHAR}*"
_NUMBER = r"\.?[0-9](?:'[0-9A-Za-z_]|[eEpP][+-]|[0-9A-Za-z_$.])*"
_OTHER = r"[^\n\"'/\\\x00\x80-\xffA-Za-z0-9_$.]|/(?![*/])|\.(?![0-9])"
TOKEN = re.compile(
    rf"(?P<plain>(?:{_NAME}|{_NUMBER}|{_OTHER})+)"
    r"|(?P<newline>\n)"
    rf"|(?P<comment>{COMMENT}|//[^\n]*)"
    rf"|(?P<raw>{_RAW_PREFIX})"
    r"|(?P<literal>\"(?:[^\"\\\n]|\\.)*\"?|'(?:[^'\\\n]|\\.)*'?)"
    r"|(?P<has_include>__has_include(?:_next)?)"
    r"|(?P<open_comment>/\*)"
    r"|(?P<odd>[\\\x00\x80-\xff])"
)
ODD = {"\\": "a backslash", "\0": "a NUL byte"}


def plain_header_name(name, angled):
    """Whether a header name reads the same as a header name and as ordinary
    tokens: a skipped branch reads `__has_include(<...>)` (and a non-module
    build a header unit's import) as tokens, where `/*`, `//` and quotes
    start comments and literals, and a backslash escapes a quote."""
    if angled:
        return not any(mark in name for mark in ("/*", "//", '"', "'"))
    return "\\" not in name


class Reading:
    """The directives of one file: `includes` holds (line, directive, header
    name or None, angled), None where the directive names no literal file;
    `problem` is what stopped the reading, or None when it reached the end.
    With `trigraphs` (the build reads them) the reading stops at the first."""

    def __init__(self, data, trigraphs=False):
        if data.startswith(b"\xef\xbb\xbf"):
            data = data[3:]
        text = data.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n")
        # Where each splice was, as an offset into the joined text.
        self.splices = []
        pieces, last, joined = [], 0, 0
        for splice in SPLICE.finditer(text):
            pieces.append(text[last:splice.start()])
            joined += splice.start() - last
            self.splices.append(joined)
            last = splice.end()
        pieces.append(text[last:])
        self.text = "".join(pieces)
        self.includes = []
        self.problem = None
        # Joining lines moves no trigraph, though it may make one the compiler
        # never sees: stopping there too only refuses more.
        trigraph = TRIGRAPH.search(self.text) if trigraphs else None
        self.limit = trigraph.start() if trigraph else len(self.text)
        self.trigraph = trigraph.group() if trigraph else None
        self._read()

    def line(self, pos):
        return self.text.count("\n", 0, pos) + 1 + bisect.bisect_right(self.splices, pos)

    def _stop(self, pos, what):
        self.problem = (self.line(pos), what)

    def _directive(self, pos):
        """Reads a directive starting at the line start `pos`; returns where
        reading goes on."""
        start = DIRECTIVE.match(self.text, pos)
        kind = start.group(1) if start else None
        if kind is None:
            start = MODULE_IMPORT.match(self.text, pos)
            if start is None:
                return pos
            kind = "module import"
        elif kind not in INCLUDES:
            return start.end()
        header = HEADER_NAME.match(self.text, start.end())
        if header is None:
            if kind != "module import":
                self.includes.append((self.line(start.end()), kind, None, False))
            return start.end()
        quoted, angled = header.groups()
        name = quoted if quoted is not None else angled
        if "\0" in name:
            self._stop(start.end(), "a header name holding a NUL byte, where the compiler's name ends")
            return len(self.text)
        if kind == "module import" and not plain_header_name(name, angled is not None):
            shown = f"<{name}>" if angled is not None else f'"{name}"'
            self._stop(start.end(), f"an import of {shown}, which a build without modules reads as tokens")
            return len(self.text)
        self.includes.append((self.line(start.end()), kind, name, angled is not None))
        return header.end()

    def _raw_string(self, token):
        """Where the raw string whose prefix is `token` ends, or None."""
        delimiter = RAW_DELIMITER.match(self.text, token.end())
        if delimiter is None:
            self._stop(token.start(), "a raw string whose delimiter the check cannot read")
            return None
        close = self.text.find(")" + delimiter.group(1) + '"', delimiter.end())
        if close < 0:
            self._stop(token.start(), "a raw string that never ends")
            return None
        end = close + len(delimiter.group(1)) + 2
        # In a raw string the compiler undoes the splices, so one that falls
        # inside may move its end.
        if bisect.bisect_right(self.splices, token.start()) != bisect.bisect_left(self.splices, end):
            self._stop(token.start(), "a line splice inside a raw string")
            return None
        return end

    def _read(self):
        text, pos, line_start = self.text, 0, True
        while pos < len(text) and self.problem is None:
            if pos >= self.limit:
                self._stop(self.limit, f"a trigraph ({self.trigraph}), which this build reads as another character")
                break
            if line_start:
                count = len(self.includes)
                pos, line_start = self._directive(pos), False
                if pos > self.limit:
                    # The directive runs over the trigraph, which may change it.
                    del self.includes[count:]
                continue
            token = TOKEN.match(text, pos)
            kind, end = token.lastgroup, token.end()
            line_start = kind == "newline"
            if kind == "raw":
                end = self._raw_string(token)
            elif kind == "has_include":
                argument = HAS_INCLUDE_ARGUMENT.match(text, end)
                if argument and not plain_header_name(argument.group(1), True):
                    self._stop(pos, f"__has_include(<{argument.group(1)}>), which a skipped branch reads as tokens")
            elif kind == "open_comment":
                self._stop(pos, "a comment that never ends")
            elif kind == "odd":
                self._stop(pos, f"{ODD.get(text[pos], 'a non-ASCII byte')} outside comments and literals")
            if end is None:
                break
            if kind in ("raw", "literal") and RAW_PREFIX.match(text, end):
                # A name right after a literal is its suffix, unless it is a
                # macro: `"a"R"(` opens a raw string only when R is defined.
                self._stop(end, "a raw string's prefix right after a literal (its suffix, or a raw string "
                                "where the name is a macro)")
            pos = end
