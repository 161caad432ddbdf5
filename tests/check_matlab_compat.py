#!/usr/bin/env python3
"""check_matlab_compat.py [FILE.m ...] - the toolbox's code outside its %! blocks is MATLAB code.

With no arguments it checks toolbox/*.m and toolbox/private/*.m of this tree (not
the copies of the modules' help texts that keysift_build puts there). Lines
starting with %! (test blocks, which only Octave runs) are skipped; on every other
line the code (what is left after taking out character strings, comments and the
text after a ... continuation) must not hold what MATLAB reads differently or not
at all: '#' comments, '!' and '!=' for not, '++', '--', '+=', '-=', '*=', '/=', '^=',
'**', double-quoted strings, the Octave block ends (endfunction, endif, endwhile,
endfor, endswitch, end_try_catch, end_unwind_protect) and unwind_protect, and the
Octave-only output functions printf, puts, fputs and fdisp. Prints one line per
finding, FILE:LINE: what, and exits 1 when there is any. --self-test runs the
checker on its own table of lines.
"""
import glob
import os
import re
import sys

KEYWORDS = re.compile(r"\b(endfunction|endif|endwhile|endfor|endswitch|end_try_catch|"
                      r"end_unwind_protect|unwind_protect|unwind_protect_cleanup)\b")
CALLS = re.compile(r"\b(printf|puts|fputs|fdisp)\s*\(")
OPERATORS = [("++", "'++'"), ("--", "'--'"), ("+=", "'+='"), ("-=", "'-='"), ("*=", "'*='"),
             ("/=", "'/='"), ("^=", "'^='"), ("**", "'**' (use '^')"), ("!=", "'!=' (use '~=')")]


def code_of(line):
    """The line's code with strings blanked out, and whether a double quote starts a string."""
    out = []
    i = 0
    n = len(line)
    while i < n:
        c = line[i]
        if c == "%":
            break                       # a comment to the end of the line
        if line.startswith("...", i):
            break                       # a continuation: the rest is a comment
        if c == "'":
            prev = line[i - 1] if i > 0 else ""
            if prev and (prev.isalnum() or prev in "_)]}.'"):
                out.append(c)           # transpose
                i += 1
                continue
            # a character string: to the next quote that is not doubled
            j = i + 1
            while j < n:
                if line[j] == "'":
                    if j + 1 < n and line[j + 1] == "'":
                        j += 2
                        continue
                    break
                j += 1
            out.append("''")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def check(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return check_lines(f, path)


def check_lines(lines, path):
    findings = []
    block = 0                           # depth of %{ ... %} block comments
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if line.strip() == "%{":
            block += 1
        if line.strip() == "%}" and block > 0:
            block -= 1
            continue
        if block > 0 or line.lstrip().startswith("%!"):
            continue
        code = code_of(line)
        what = []
        if "#" in code:
            what.append("'#' (comments start with '%')")
        if '"' in code:
            what.append("a double-quoted string (use single quotes)")
        for op, name in OPERATORS:
            if op in code:
                what.append(name)
        if "!" in code.replace("!=", ""):
            what.append("'!' (use '~')")
        for m in KEYWORDS.finditer(code):
            what.append("'%s' (use 'end')" % m.group(1))
        for m in CALLS.finditer(code):
            what.append("'%s' (use fprintf or disp)" % m.group(1))
        for w in what:
            findings.append("%s:%d: %s: %s" % (path, number, w, line.strip()))
    return findings


# Lines and how many findings each must give: the checker's own test (--self-test).
SELF_TEST = [
    ("x = a' * b';", 0), ("s = ['it''s', 'a # b', \"no\"];", 1),
    ("y = {a}' + [1 2]';", 0), ("if x ~= 1, disp('!='); end", 0), ("z = x; % a # and \" in a comment", 0),
    ("f(a, ... # a continuation", 0), ("n = [a 'str'];", 0), ("x = 1; # Octave comment", 1),
    ("if !done", 1), ("if a != b", 1), ("i++;", 1), ("i += 2;", 1), ("x = a ** 2;", 1),
    ("s = \"text\";", 1), ("endif", 1), ("end_try_catch", 1), ("printf('%d', 1);", 1),
    ("puts(s)", 1), ("fprintf('%d', 1);", 0), ("x = a.^2 - -b;", 0), ("%! x != y", 0),
    ("%{\nit's a block # of text\n%}\nx = 1;", 0), ("%{\ntext\n%}\nx != 1;", 1),
]


def self_test():
    bad = []
    for line, want in SELF_TEST:
        got = len(check_lines(line.split("\n"), "<self-test>"))
        if got != want:
            bad.append("%r: %d findings, %d expected" % (line, got, want))
    for b in bad:
        print("check_matlab_compat: self-test:", b)
    print("check_matlab_compat: self-test: %d passed, %d failed" % (len(SELF_TEST) - len(bad), len(bad)))
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # keysift_build puts copies of the modules' help texts (NAME/NAME.m, Octave's
    # own) beside the modules it builds into the toolbox folder: not checked here
    def help_copy(f):
        text = open(f, "rb").read()
        return any(open(g, "rb").read() == text
                   for g in glob.glob(os.path.join(root, "*", os.path.basename(f)))
                   if os.path.dirname(g) != os.path.dirname(f))
    files = argv[1:] or sorted(f for f in glob.glob(os.path.join(root, "toolbox", "*.m"))
                               + glob.glob(os.path.join(root, "toolbox", "private", "*.m"))
                               if not help_copy(f))
    findings = []
    for path in files:
        findings += check(path)
    for line in findings:
        print(line)
    print("check_matlab_compat: %d files, %d findings" % (len(files), len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
