#!/usr/bin/env python3
"""Every error and warning of keysift carries an identifier keysift:FUNCTION:WHAT.

Walks the toolbox and scripts (*.m outside their %! test blocks) for error( and
warning( calls, and the sources of the modules and native parts for the host's
error and warning calls, and fails on each call without an identifier, naming
the file and line. An identifier is a string 'keysift:FUNCTION:WHAT', an
expression that starts with 'keysift:' (['keysift:' who ':writeFailed']), or a
variable named id or ..._id, and it is followed by the message; FUNCTION is the
function whose message it is. The README's table of identifiers must list every
identifier the code raises, and only those.

    python3 tests/check_identifiers.py [ROOT]     # ROOT: the checkout (default: ..)
    python3 tests/check_identifiers.py --self-test
"""
import os
import re
import sys

SCHEME = re.compile(r"^keysift:([A-Za-z]\w*):([A-Za-z]\w*)$")
ID_VARIABLE = re.compile(r"^(\w*_)?id$")
M_DIRS = ["toolbox", "toolbox/private", "scripts"]
# the folders of the modules and native parts; the harness and tests are not the product
CPP_SKIP = {"tests", "bench", "build", "package", ".git"}
HOST_FILES = {"harness.cpp", "harness.h"}  # the host-free host defines the calls it checks
README_SECTION = "## Error and warning identifiers"


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


# --- MATLAB / Octave code ------------------------------------------------------
def m_code(text):
    """The text with comments, %! blocks and the insides of strings blanked (same
    length, newlines kept), and the list of (start, end) of string literals."""
    out = list(text)
    strings = []
    i, n = 0, len(text)
    prev = ""  # last significant character, to tell a transpose from a string
    at_line_start = True

    def blank_line_rest(i):
        """Blanks text[i:] up to its line's end; returns where the line ends."""
        j = text.find("\n", i)
        j = n if j < 0 else j
        for k in range(i, j):
            out[k] = " "
        return j

    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            prev = ""
            i += 1
            continue
        if c == "%":
            i = blank_line_rest(i)
            continue
        if c.isspace():
            i += 1
            continue
        at_line_start = False
        if c == "." and text.startswith("...", i):  # continuation: the rest of the line is a comment
            i = blank_line_rest(i)
            continue
        if c in "'\"" and not (c == "'" and prev and (prev.isalnum() or prev in "_)]}.'")):
            j = i + 1
            while j < n and text[j] != "\n":
                if text[j] == c:
                    if j + 1 < n and text[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            strings.append((i, j + 1))
            for k in range(i + 1, j):
                out[k] = " "
            i = j + 1
            prev = c
            continue
        prev = c
        i += 1
    return "".join(out), strings


def unwrap(arg):
    """An argument's text on one line: continuations (... to the end of the line) removed."""
    return re.sub(r"\.\.\.[^\n]*\n", " ", arg).strip()


def split_args(code, text, start, strings):
    """The arguments (as source text) of the call whose '(' is at start."""
    depth, i, args, begin = 0, start, [], start + 1
    str_at = {s: e for s, e in strings}
    while i < len(code):
        if i in str_at:
            i = str_at[i]
            continue
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(unwrap(text[begin:i]))
                return [a for a in args if a]
        elif c == "," and depth == 1:
            args.append(unwrap(text[begin:i]))
            begin = i + 1
        i += 1
    return args


def literal(arg):
    m = re.fullmatch(r"'((?:[^']|'')*)'", arg, re.S)
    return m.group(1).replace("''", "'") if m else None


def check_m(path, text, found, patterns):
    faults = []
    code, strings = m_code(text)
    for m in re.finditer(r"(?<![\w.])(error|warning)\s*\(", code):
        kind = m.group(1)
        args = split_args(code, text, m.end() - 1, strings)
        where = "%s:%d" % (path, line_of(text, m.start()))
        first = args[0] if args else ""
        lit = literal(first)
        if kind == "warning" and (lit in ("on", "off", "query", "error") or (len(args) == 1 and lit is None)):
            continue  # setting or restoring warning states, not a warning
        ok = False
        if len(args) >= 2 and lit is not None and SCHEME.match(lit):
            ok = True
            found.setdefault(lit, where)
            fn = SCHEME.match(lit).group(1)
            msg = literal(args[1])
            if msg is not None and re.match(r"^\w+: ", msg) and not msg.startswith(fn + ": "):
                faults.append("%s: %s('%s', ...) raises the message of %s" % (where, kind, lit, msg.split(":")[0]))
        elif len(args) >= 2 and re.match(r"^\[\s*'keysift:", first):
            ok = True
            patterns.append((m_pattern(first), where))
        elif len(args) >= 2 and ID_VARIABLE.match(first):
            ok = True
        if not ok:
            snippet = text[m.start():].split("\n")[0][:100]
            faults.append("%s: %s( without an identifier keysift:FUNCTION:WHAT: %s" % (where, kind, snippet))
    # identifiers kept in variables (id = 'keysift:...') are raised too
    for s, e in strings:
        ident = literal(text[s:e])
        rest = code[e:e + 80].lstrip(" ")
        if rest[:1] not in ("", ",", ";", ")", "\n", "}"):
            continue  # a part of a concatenation (['keysift:f:bad' name]), matched as a pattern above
        if ident is not None and SCHEME.match(ident):
            found.setdefault(ident, "%s:%d" % (path, line_of(text, s)))
    return faults


def m_pattern(expr):
    """The identifiers an expression ['keysift:' who ':bad' name] can give, as a regex."""
    parts = re.findall(r"'((?:[^']|'')*)'|([A-Za-z_]\w*)", expr)
    return "".join(re.escape(s) if s else r"\w+" for s, _ in parts)


# --- C++ sources -----------------------------------------------------------------
def cpp_code(text):
    """The text with comments blanked and the spans of string literals."""
    out = list(text)
    strings = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out[i:j] = " " * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = "".join(ch if ch == "\n" else " " for ch in text[i:j])
            i = j
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            strings.append((i, j + 1))
            out[i + 1:j] = " " * (j - i - 1)
            i = j + 1
        elif text[i] == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return "".join(out), strings


def check_cpp(path, text, found, functions):
    faults = []
    code, strings = cpp_code(text)
    str_at = {s: e for s, e in strings}
    for m in re.finditer(r"(?<!\w)(mexErrMsgTxt|mexWarnMsgTxt|mexErrMsgIdAndTxt|mexWarnMsgIdAndTxt)\s*\(", code):
        where = "%s:%d" % (path, line_of(text, m.start()))
        if any(s <= m.start() < e for s, e in strings):
            continue
        name = m.group(1)
        if name in ("mexErrMsgTxt", "mexWarnMsgTxt"):
            faults.append("%s: %s has no identifier: call %s with keysift:FUNCTION:WHAT" %
                          (where, name, name.replace("Txt", "IdAndTxt")))
            continue
        args = split_args(code, text, m.end() - 1, strings)
        first = args[0] if args else ""
        lit = re.fullmatch(r'"([^"\\]*)"', first)
        if lit and SCHEME.match(lit.group(1)) and len(args) >= 2:
            ident = lit.group(1)
            found.setdefault(ident, where)
            if functions is not None and SCHEME.match(ident).group(1) not in functions:
                faults.append("%s: %s names the function %s, not %s" %
                              (where, ident, SCHEME.match(ident).group(1), " or ".join(sorted(functions))))
        elif re.fullmatch(r"\w+", first) and len(args) >= 2 and (first == "id" or first.endswith("_id")):
            # a helper's parameter: its callers pass literals, which the literals below hold
            pass
        elif "keysift:" in first and len(args) >= 2:
            for s, e in strings:
                if m.end() <= s < m.end() + len(first) + 1:
                    for ident in re.findall(r"keysift:\w+:\w+", text[s:e]):
                        found.setdefault(ident, where)
        else:
            faults.append("%s: %s( without an identifier keysift:FUNCTION:WHAT: %s" %
                          (where, name, text[m.start():].split("\n")[0][:100]))
    # identifiers handed to helpers (set_of(a, "keysift:...", msg)) are raised too
    for s, e in strings:
        ident = text[s + 1:e - 1]
        if SCHEME.match(ident):
            found.setdefault(ident, "%s:%d" % (path, line_of(text, s)))
    return faults


# --- the README's table -------------------------------------------------------------
def readme_ids(text):
    """{identifier: line} from the table of the README's section on identifiers."""
    ids = {}
    at = text.find(README_SECTION)
    if at < 0:
        return None
    end = text.find("\n## ", at + 1)
    section = text[at:end if end > 0 else len(text)]
    base = line_of(text, at)
    for k, row in enumerate(section.split("\n")):
        cells = [c.strip() for c in row.strip().strip("|").split("|")] if row.startswith("|") else []
        if len(cells) < 2:
            continue
        fn = re.fullmatch(r"`(\w+)`", cells[0])
        if not fn:
            continue
        for what in re.findall(r"`(\w+)`", cells[1]):
            ids["keysift:%s:%s" % (fn.group(1), what)] = base + k
    return ids


def check_tree(root):
    faults, found, patterns = [], {}, []
    for d in M_DIRS:
        folder = os.path.join(root, d)
        if not os.path.isdir(folder):
            continue
        for f in sorted(os.listdir(folder)):
            if f.endswith(".m"):
                p = os.path.join(folder, f)
                faults += check_m(os.path.relpath(p, root), open(p, encoding="utf-8").read(), found, patterns)
    for d in sorted(os.listdir(root)):
        folder = os.path.join(root, d)
        if d in CPP_SKIP or d.startswith(".") or not os.path.isdir(folder):
            continue
        # a shared room of common/ raises the errors of whichever part calls it
        functions = None if d == "common" else {d, d + "_core"}
        for f in sorted(os.listdir(folder)):
            if f.endswith((".cpp", ".h", ".c")) and not (d == "common" and f in HOST_FILES):
                p = os.path.join(folder, f)
                faults += check_cpp(os.path.relpath(p, root), open(p, encoding="utf-8").read(), found, functions)
    readme = os.path.join(root, "README.md")
    listed = readme_ids(open(readme, encoding="utf-8").read()) if os.path.exists(readme) else None
    if listed is None:
        faults.append("README.md: no section '%s' with the table of identifiers" % README_SECTION)
    else:
        for ident, where in sorted(found.items()):
            if ident not in listed:
                faults.append("%s: %s is not in the README's table of identifiers (%s)" %
                              (where, ident, README_SECTION))
        for ident, line in sorted(listed.items(), key=lambda t: t[1]):
            if ident not in found and not any(re.fullmatch(p, ident) for p, _ in patterns):
                faults.append("README.md:%d: %s is listed but raised nowhere" % (line, ident))
    return faults, found


def self_test():
    bad_m = ("function f(x)\nerror('f: no id');\nwarning('f: no id either %d', 1);\n"
             "error('keysift:f:bad', 'f: fine');\nerror('keysift:f:alone');\n"
             "warning('off', 'keysift:f:x');\nwarning(state);\n% error('in a comment')\n"
             "%!error <x> f(1)\ns = 'error(inside a string)';\nerror(['keysift:' who ':x'], '%s: y', who);\n"
             "error('keysift:f:other', ...\n      'g: the message of another function');\nx = a';error(id, 'f: z');\n")
    found, patterns = {}, []
    faults = check_m("t.m", bad_m, found, patterns)
    expect = ["t.m:2:", "t.m:3:", "t.m:5:", "t.m:12:"]
    got = [f.split(" ")[0] for f in faults]
    assert got == expect, (got, faults)
    assert set(found) == {"keysift:f:bad", "keysift:f:other", "keysift:f:alone", "keysift:f:x"}, found
    assert re.fullmatch(patterns[0][0], "keysift:keywrite:x"), patterns
    bad_cpp = ('void g() {\n  mexErrMsgTxt("plain");\n  mexErrMsgIdAndTxt("keysift:g:bad", "fine");\n'
               '  // mexErrMsgTxt("comment")\n  mexErrMsgIdAndTxt("keysift:h:bad", "named for another");\n'
               '  mexWarnMsgIdAndTxt("g:range", "old scheme");\n  mexErrMsgIdAndTxt(id, "%s", msg);\n'
               '  const char *s = "mexErrMsgTxt(x)";\n}\n')
    found = {}
    faults = check_cpp("g.cpp", bad_cpp, found, {"g", "g_core"})
    got = [f.split(" ")[0] for f in faults]
    assert got == ["g.cpp:2:", "g.cpp:5:", "g.cpp:6:"], faults
    readme = "x\n## Error and warning identifiers\n\n| function | identifiers |\n|---|---|\n| `g` | `bad`, `gone` |\n## Next\n"
    assert readme_ids(readme) == {"keysift:g:bad": 6, "keysift:g:gone": 6}, readme_ids(readme)
    print("check_identifiers self-test: ok")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return 0
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults, found = check_tree(os.path.abspath(root))
    for f in faults:
        print(f)
    if faults:
        print("check_identifiers: %d call(s) or table rows to mend (each error and warning needs an identifier "
              "keysift:FUNCTION:WHAT, listed in the README)" % len(faults))
        return 1
    print("check_identifiers: %d identifiers, every error and warning has one" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
