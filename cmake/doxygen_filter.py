#!/usr/bin/env python3
"""Doxygen's input filter for the public headers: their comments are plain // comments, written
for a reader of the header, and this makes Doxygen take them as documentation.

- The comment that opens a header (what it is for, its threading rule) becomes the file's
  description.
- A comment on lines of its own becomes the description of the declaration below it; one after
  code on its line (`int x;  // why`) that of the declaration on its left.
- The text stays as written: characters that Doxygen would read as commands or HTML (\\ @ < > &
  # % $) are escaped outside `code` spans, and lines indented within a comment (examples of
  use) are shown as code, as written.

Reads the file named by its argument and writes the filtered text to standard output.
"""
import re
import sys

SPECIAL = re.compile(r'([\\@<>&#%$])')
OWN_LINE = re.compile(r'^(\s*)//(?!/)\s?(.*)$')
TRAILING = re.compile(r'^(\s*[^"/\s][^"]*?;)(\s+)//(?!/)\s?(.*)$')


def escape(text):
    parts = text.split('`')
    if len(parts) % 2 == 0:  # an unpaired backtick: no code span
        return SPECIAL.sub(r'\\\1', text)
    for i in range(0, len(parts), 2):
        parts[i] = SPECIAL.sub(r'\\\1', parts[i])
    return '`'.join(parts)


def block(indent, texts):
    """The doc comment of one run of // lines."""
    out = []
    verbatim = False
    for text in texts:
        example = text.startswith('  ')
        if example and not verbatim:
            out.append(indent + '/// @code{.unparsed}')
            verbatim = True
        elif not example and verbatim:
            out.append(indent + '/// @endcode')
            verbatim = False
        out.append(indent + '/// ' + (text if example else escape(text)))
    if verbatim:
        out.append(indent + '/// @endcode')
    return out


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        lines = f.read().split('\n')
    out = []
    i = 0
    first = True
    while i < len(lines):
        own = OWN_LINE.match(lines[i])
        if own:
            indent = own.group(1)
            texts = []
            while i < len(lines):
                m = OWN_LINE.match(lines[i])
                if not m or m.group(1) != indent:
                    break
                texts.append(m.group(2))
                i += 1
            if first and not indent and not out:
                out.append('/// @file')
            out.extend(block(indent, texts))
            first = False
            continue
        first = False
        trailing = TRAILING.match(lines[i])
        if trailing:
            out.append(trailing.group(1) + trailing.group(2) + '///< ' + escape(trailing.group(3)))
        else:
            out.append(lines[i])
        i += 1
    sys.stdout.write('\n'.join(out))


main()
