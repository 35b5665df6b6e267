#!/usr/bin/env python3
"""Fails when a function's comment names, in backticks, something that is none of its
parameters and no name of the library: a parameter renamed or misspelt. Doxygen checks only
@param names, and the headers name parameters in the text (`szServerAddress`).

Reads the XML Doxygen wrote (the target docs runs it); usage: check_doc_names.py XML_DIR."""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")
# Words of the language a comment may put in backticks.
LANGUAGE = {"bool", "char", "const", "double", "false", "float", "int", "long", "noexcept",
            "nullptr", "NULL", "short", "signed", "true", "unsigned", "void", "this"}


def code_words(element):
    for code in element.iter("computeroutput"):
        text = "".join(code.itertext()).strip()
        if IDENTIFIER.match(text):
            yield text


def main(xml_dir):
    trees = [ET.parse(path) for path in glob.glob(os.path.join(xml_dir, "*.xml"))
             if not os.path.basename(path) in ("index.xml", "Doxyfile.xml")]
    known = set(LANGUAGE)
    functions = []  # (compound, member)
    for tree in trees:
        for compound in tree.iter("compounddef"):
            name = compound.findtext("compoundname") or ""
            known.update(name.replace("::", " ").replace("/", " ").replace(".", " ").split())
            for member in compound.iter("memberdef"):
                known.add(member.findtext("name") or "")
                for value in member.iter("enumvalue"):
                    known.add(value.findtext("name") or "")
                if member.get("kind") in ("function", "define"):
                    functions.append((compound, member))
    # A comment before a group documents each member of it: the overloads of one name share
    # their parameters' names.
    params = {}
    for compound, member in functions:
        key = (compound.get("id"), member.findtext("name"))
        names = params.setdefault(key, set())
        for param in member.iter("param"):
            names.update(filter(None, [param.findtext("declname"), param.findtext("defname")]))
    wrong = []
    for compound, member in functions:
        own = params[(compound.get("id"), member.findtext("name"))]
        for part in ("briefdescription", "detaileddescription"):
            for word in code_words(member.find(part)):
                if word not in own and word not in known:
                    where = member.find("location")
                    wrong.append("%s:%s: `%s` in the comment of %s is none of its parameters "
                                 "and no name of the library" % (where.get("file"), where.get("line"),
                                                                word, member.findtext("name")))
    for line in sorted(set(wrong)):
        print(line, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
