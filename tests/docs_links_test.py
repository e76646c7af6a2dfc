#!/usr/bin/env python3
"""Every relative link of the README and the pages under docs/ leads somewhere: the file exists and
an anchor names a heading of it (GitHub's slugs); and the README links every page. The README's pages are targets of other pages and
of the package's documentation, so a moved section must not leave a dead link behind.
Usage: docs_links_test.py <source dir>"""
import pathlib
import re
import sys

LINK = re.compile(r'!?\[[^\]]*\]\(([^)\s]+)\)')


def slug(heading):
    text = re.sub(r'[`*_]', '', heading.strip().lower())
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def prose_lines(path):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
        if line.startswith('```'):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(path):
    seen = {}
    for _, line in prose_lines(path):
        match = re.match(r'^#+ (.*)', line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            yield base if count == 0 else f'{base}-{count}'


def main(root):
    root = pathlib.Path(root)
    pages = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))
    faults = []
    for page in pages:
        for number, line in prose_lines(page):
            for target in LINK.findall(re.sub(r'`[^`]*`', '', line)):
                if re.match(r'^[a-z]+:', target):
                    continue
                file_part, _, anchor = target.partition('#')
                linked = (page.parent / file_part).resolve() if file_part else page
                where = f'{page.relative_to(root)}:{number}: {target}'
                if not linked.exists():
                    faults.append(f'{where}: no such file')
                elif anchor and (linked.suffix != '.md' or anchor not in set(anchors(linked))):
                    faults.append(f'{where}: no heading with that anchor')
    front = {(root / t.partition('#')[0]).resolve()
             for _, line in prose_lines(root / 'README.md') for t in LINK.findall(line)}
    for page in pages[1:]:
        if page.resolve() not in front:
            faults.append(f'{page.relative_to(root)}: not linked from the README')
    for fault in faults:
        print(fault)
    print(f'{len(pages)} pages checked, {len(faults)} dead links')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
