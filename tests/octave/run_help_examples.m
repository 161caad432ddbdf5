## [nfailed, nrun] = run_help_examples (DIRS) - run every example of the help texts
## of the functions in the folders DIRS (a cell of folder names; every NAME.m there
## that is not private), as a user would paste it after reading "help NAME".
##
## An example is, in a plain-text help, the lines under a line that starts with
## "Example" and ends with ":" (e.g. "Example:", "Example, two views:"), that is
## every following line indented deeper than that heading or blank, up to the
## first that is not; in a Texinfo help, each @example ... @end example block.
## Each example runs on its own: in a new empty folder made the current one (the
## files it writes land there and are removed after), in a fresh workspace, with
## only the functions on the path that the caller put there. The output of the
## examples is kept and shown for a failing one only. A help text with an
## "Example" heading but no example under it is a failure too, and so is one
## without an example at all, but for the native cores (NAME_core), which their
## toolbox functions call. A help text longer than a screen and a half (65 lines)
## fails as well.
##
## Prints one line per example and a summary; returns the number that failed and
## the number run.
function [nfailed, nrun] = run_help_examples (dirs)
  MAX_HELP_LINES = 65;
  names = {};
  for d = 1:numel (dirs)
    files = dir (fullfile (dirs{d}, "*.m"));
    names = [names, cellfun(@(f) f(1:end-2), {files.name}, "UniformOutput", false)];
  endfor
  names = unique (names);
  nfailed = 0;
  nrun = 0;
  for k = 1:numel (names)
    [text, format] = get_help_text (names{k});
    [blocks, heading] = help_examples (text, format);
    nlines = numel (strsplit (strtrim (text), "\n"));
    if (nlines > MAX_HELP_LINES)
      printf (["help_examples: %s: FAILED: its help is %d lines, more than a screen and a half (%d): " ...
               "the method's details and measured figures belong in the README\n"], names{k}, nlines,
              MAX_HELP_LINES);
      nfailed += 1;
    endif
    if (heading && isempty (blocks))
      printf ("help_examples: %s: FAILED: its help has an Example heading but no indented example under it\n",
              names{k});
      nfailed += 1;
    elseif (! heading && isempty (regexp (names{k}, '_core$', "once")))
      printf ("help_examples: %s: FAILED: its help has no example (a native core, NAME_core, may have none)\n",
              names{k});
      nfailed += 1;
    endif
    for b = 1:numel (blocks)
      nrun += 1;
      [ok, out, msg, secs] = run_example (blocks{b});
      if (ok)
        printf ("help_examples: %s, example %d: ok (%.1f s)\n", names{k}, b, secs);
      else
        nfailed += 1;
        printf ("help_examples: %s, example %d: FAILED: %s\n", names{k}, b, msg);
        printf ("  the example:\n%s\n", indent (blocks{b}));
        if (! isempty (strtrim (out)))
          printf ("  its output:\n%s\n", indent (regexprep (out, '\s+$', "")));
        endif
      endif
    endfor
  endfor
  printf ("help_examples: %d of %d examples of %d functions ran\n", nrun - nfailed, nrun,
          numel (names));
endfunction

## The examples of one help text, each as one string of code; HEADING says whether
## the text has an example heading at all.
function [blocks, heading] = help_examples (text, format)
  blocks = {};
  lines = strsplit (text, "\n");
  if (strcmp (format, "texinfo"))
    heading = any (! cellfun (@isempty, regexp (lines, '^\s*@example\s*$', "once")));
    k = 1;
    while (k <= numel (lines))
      if (regexp (lines{k}, '^\s*@example\s*$', "once"))
        e = k + 1;
        while (e <= numel (lines) && isempty (regexp (lines{e}, '^\s*@end example', "once")))
          e += 1;
        endwhile
        code = dedent (lines(k+1:e-1));
        code = strrep (strrep (strrep (code, "@{", "{"), "@}", "}"), "@@", "@");
        if (! isempty (strtrim (code)))
          blocks{end+1} = code;
        endif
        k = e;
      endif
      k += 1;
    endwhile
  else
    heading = false;
    k = 1;
    while (k <= numel (lines))
      t = regexp (lines{k}, '^(\s*)Examples?\>[^:]*:\s*$', "tokens", "once");
      if (! isempty (t))
        heading = true;
        depth = numel (t{1});
        e = k + 1;
        while (e <= numel (lines) && (isempty (strtrim (lines{e}))
                                      || numel (regexp (lines{e}, '^\s*', "match", "once")) > depth))
          e += 1;
        endwhile
        code = dedent (lines(k+1:e-1));
        if (! isempty (code))
          blocks{end+1} = code;
        endif
        k = e - 1;
      endif
      k += 1;
    endwhile
  endif
endfunction

## Run CODE in a new empty current folder, in a workspace of its own.
function [ok, out, msg, secs] = run_example (code)
  here = pwd ();
  tmp = tempname ();
  mkdir (tmp);
  ok = true;
  out = "";
  msg = "";
  t = tic ();
  unwind_protect
    cd (tmp);
    [out, msg] = evalc_in_fresh_workspace (code);
    ok = isempty (msg);
  unwind_protect_cleanup
    secs = toc (t);
    cd (here);
    confirm_recursive_rmdir (false, "local");
    rmdir (tmp, "s");
  end_unwind_protect
endfunction

## A function of its own, so that the example sees none of the runner's variables;
## OUT keeps what the example printed up to an error, MSG the error ("" for none).
function [out, msg] = evalc_in_fresh_workspace (__code__)
  __msg__ = "";
  out = evalc (__code__, "__msg__ = lasterr ();");
  msg = __msg__;
  if (! isempty (msg) && isempty (strtrim (msg)))
    msg = "an error without a message";
  endif
endfunction

## LINES less their common indentation, joined, without blank lines at either end.
function code = dedent (lines)
  used = ! cellfun (@(l) isempty (strtrim (l)), lines);
  if (! any (used))
    code = "";
    return;
  endif
  lines = lines(find (used, 1):find (used, 1, "last"));
  depth = min (cellfun (@(l) numel (regexp (l, '^\s*', "match", "once")), lines(! cellfun (@(l) isempty (strtrim (l)), lines))));
  lines = cellfun (@(l) l(min (depth, numel (l))+1:end), lines, "UniformOutput", false);
  code = strjoin (lines, "\n");
endfunction

function s = indent (text)
  s = regexprep (text, '(^|\n)', "$1    ");
endfunction
