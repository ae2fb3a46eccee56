#!/usr/bin/env python3
"""Checks the help file app/help/VanuVanu.html.

- It parses without errors, every element that is opened is closed in order (void elements aside),
  and no id is defined twice.
- Every internal link (href="#...") names an id of the file, and nothing outside the file is
  loaded: no scripts, no style sheets or images from elsewhere.
- Every message of the program's message table (app/messages.cpp) that the help quotes appears
  there exactly, and the English and the Japanese halves quote the same messages, each in its
  own language; every message but the labels of the certificate summary is quoted. Any other
  quoted text must be one of the program's fixed English texts (LITERALS).

Usage: python3 tools/check_help.py [HELP.html [messages.cpp]]; exit status 0 when all is well.
"""
import html
import re
import sys
from html.parser import HTMLParser
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Labels of the certificate summary, which the help has no reason to quote on their own.
FRAGMENTS = {143, 151, 177, 178, 179, 180}
# Texts the program shows outside the message table, in English in both languages.
LITERALS = {
    "Help File no exist", "INVALID PASSWORD", "Internal Error", "DLL not found.", "7zr Exit Code %08X",
    "The specified file was not found.", "ModuleFileAppend() FAIL", "_VanuVanu.txt ERROR", "READ ERROR",
    "The input file changed while it was read.",
}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.errors = []
        self.stack = []
        self.ids = {}
        self.links = []
        self.section = None  # the id of the language section being read
        self.section_depth = None
        self.msg_depth = None
        self.msg_text = []
        self.quoted = {"en": [], "ja": []}

    def where(self):
        line, col = self.getpos()
        return f"line {line}, column {col + 1}"

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag not in VOID:
            self.stack.append((tag, self.where()))
        if "id" in a:
            if a["id"] in self.ids:
                self.errors.append(f"{self.where()}: id {a['id']!r} defined twice")
            self.ids[a["id"]] = self.where()
        if tag == "a" and "href" in a:
            self.links.append((a["href"], self.where()))
        if tag == "script":
            self.errors.append(f"{self.where()}: a script")
        for attr in ("src", "srcset", "data", "poster"):
            if attr in a:
                self.errors.append(f"{self.where()}: an external resource ({attr}={a[attr]!r})")
        if tag == "link":
            self.errors.append(f"{self.where()}: a <link> element")
        if tag == "section" and a.get("class") == "lang":
            self.section = a.get("id")
            self.section_depth = len(self.stack)
        if tag == "span" and a.get("class") == "msg" and self.msg_depth is None:
            self.msg_depth = len(self.stack)
            self.msg_text = []
        if tag == "br" and self.msg_depth is not None:
            self.msg_text.append("\n")

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack:
            self.errors.append(f"{self.where()}: </{tag}> closes nothing")
            return
        open_tag, opened = self.stack.pop()
        if open_tag != tag:
            self.errors.append(f"{self.where()}: </{tag}> closes <{open_tag}> opened at {opened}")
        if self.msg_depth is not None and len(self.stack) < self.msg_depth:
            if self.section in self.quoted:
                self.quoted[self.section].append(("".join(self.msg_text), self.where()))
            self.msg_depth = None
        if self.section_depth is not None and len(self.stack) < self.section_depth:
            self.section = None
            self.section_depth = None

    def handle_data(self, data):
        if self.msg_depth is not None:
            self.msg_text.append(data)

    def handle_comment(self, data):
        pass


def message_table(path):
    src = path.read_text(encoding="utf-8")
    table = {}
    for m in re.finditer(r'\{(\d+), u"((?:[^"\\]|\\.)*)",\s*u"((?:[^"\\]|\\.)*)"\}', src):
        def dec(s):
            return s.replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")
        table[int(m.group(1))] = (dec(m.group(2)), dec(m.group(3)))
    return table


def main():
    help_path = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "app/help/VanuVanu.html"
    msg_path = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "app/messages.cpp"
    text = help_path.read_text(encoding="utf-8")
    checker = Checker()
    checker.feed(text)
    checker.close()
    errors = list(checker.errors)
    for tag, opened in checker.stack:
        errors.append(f"<{tag}> opened at {opened} is never closed")
    if not text.lstrip().lower().startswith("<!doctype html>"):
        errors.append("the file does not start with <!DOCTYPE html>")
    for href, where in checker.links:
        if href.startswith("#"):
            if href[1:] not in checker.ids:
                errors.append(f"{where}: link to {href} which no element defines")
        else:
            errors.append(f"{where}: link to {href} outside the file")
    for needed in ("en", "ja"):
        if needed not in checker.ids:
            errors.append(f"no language section with id {needed!r}")

    table = message_table(msg_path)
    if not table:
        errors.append(f"no messages found in {msg_path}")
    english = {t[0]: n for n, t in table.items()}
    japanese = {t[1]: n for n, t in table.items()}
    seen = {"en": set(), "ja": set()}
    for lang, own in (("en", english), ("ja", japanese)):
        for quoted, where in checker.quoted[lang]:
            if quoted in own:
                seen[lang].add(own[quoted])
            elif quoted in english or quoted in japanese:
                errors.append(f"{where}: message {quoted!r} quoted in the wrong language")
            elif quoted not in LITERALS:
                errors.append(f"{where}: {quoted!r} is neither a message nor one of the program's fixed texts")
    for n in sorted(set(table) - FRAGMENTS - seen["en"] - seen["ja"]):
        errors.append(f"message {n} is not quoted in the help")
    for n in sorted(seen["en"] ^ seen["ja"]):
        lang = "English" if n in seen["en"] else "Japanese"
        errors.append(f"message {n} is quoted only in the {lang} half")

    for e in errors:
        print(f"{help_path}: {e}")
    if errors:
        return 1
    print(f"{help_path}: well-formed, {len(checker.ids)} ids, {len(checker.links)} links resolved, "
          f"{len(seen['en'])} messages quoted exactly in both languages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
